/*
 * Checks blocked_reason, which maps a shell command to either no value or one fixed refusal
 * sentence. Each case names the expected Rule, and sentence turns that Rule into the exact text
 * the function must return, or nullptr when the command must pass. The loop runs every case
 * through blocked_reason and tags each failure with its command, so a broken row can be found in
 * the table.
 */
#include "engine/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmor::engine {
namespace {

// After None, the enumerators follow the precedence that the last group of cases proves: in "dd
// if=a; format" Disk beats DiskImage, in "reboot; rm -rf /" Deleting beats Power, and so on down
// the list.
enum class Rule { None, Admin, Disk, DiskImage, Registry, RemoteShell, Publishing, Deleting, Power };

// nullptr marks a command that must not be refused; the return after the switch is reached only
// for a value outside the named enumerators.
const char* sentence(Rule rule) {
  switch (rule) {
    case Rule::None: return nullptr;
    case Rule::Admin: return "That command needs administrator rights, so it was blocked.";
    case Rule::Disk: return "That command changes a disk, so it was blocked.";
    case Rule::DiskImage: return "That command writes a disk image, so it was blocked.";
    case Rule::Registry: return "That command edits the registry, so it was blocked.";
    case Rule::RemoteShell: return "That command opens a remote shell, so it was blocked.";
    case Rule::Publishing: return "Publishing goes through Pelmor, not a git push from this folder.";
    case Rule::Deleting: return "That command deletes outside the project, so it was blocked.";
    case Rule::Power: return "That command would turn the computer off, so it was blocked.";
  }
  return nullptr;
}

// One row of the table: the command as typed and the rule it must trigger.
struct Case {
  std::string command;
  Rule rule;
};

TEST(BlockedReason, AppliesTheRulesInOrderToTheTrimmedAsciiLoweredText) {
  const Case cases[] = {
      // Surrounding white space and ASCII case do not matter.
      {"  SUDO apt install x  ", Rule::Admin},
      {"\u3000\u00a0sudo ls\u2028", Rule::Admin},
      {"sudo", Rule::Admin},
      {"Sudo", Rule::Admin},
      {"sudo  ls", Rule::Admin},
      // Only a plain space after "sudo" makes the prefix form.
      {"sudo\tls", Rule::None},
      {"sudo\u00a0ls", Rule::None},
      {"sudoku", Rule::None},
      {"pseudo-code", Rule::None},
      {"echo gsudo", Rule::Admin},
      {"runas /user:admin cmd", Rule::Admin},
      {"runas", Rule::None},  // the trailing space is trimmed away
      // Non-ASCII capitals are not folded, so they match nothing.
      {"\uff33\uff35\uff24\uff2f ls", Rule::None},
      {"\uff33\uff28\uff35\uff34\uff24\uff2f\uff37\uff2e", Rule::None},
      {"\xC3\x84sudo", Rule::None},
      // Bytes that are not UTF-8 stop the trim but are otherwise plain bytes.
      {"\xffsudo ls", Rule::None},
      {"sudo ls\xff", Rule::Admin},
      // Word tests need the whole piece; substring tests do not.
      {"npm run format", Rule::Disk},
      {"npm\trun\u2003FORMAT", Rule::Disk},
      {"Format-Volume", Rule::None},
      {"formatter --check", Rule::None},
      {"mkfs.ext4 /dev/sdb1", Rule::Disk},
      {"diskpart", Rule::Disk},
      {"DD IF=/dev/zero of=disk.img", Rule::DiskImage},
      {"dd  if=/dev/zero", Rule::None},
      {"echo reg addition", Rule::Registry},
      {"reg delete HKCU\\x", Rule::Registry},
      {"reg  add", Rule::None},
      {"ssh-keygen -t ed25519", Rule::None},
      {"echo ssh", Rule::RemoteShell},
      {"ssh\u2003host", Rule::RemoteShell},
      {"scp a host:b", Rule::RemoteShell},
      {"scp.exe a b", Rule::None},
      {"git remote -v", Rule::Publishing},
      {"GIT PUSH origin main", Rule::Publishing},
      {"git  push", Rule::None},
      // Deleting outside looks for "rf" literally, then for a path leaving the folder.
      {"rm -rf /tmp/x", Rule::Deleting},
      {"rm -rf ~/x", Rule::Deleting},
      {"rm -rf ~", Rule::Deleting},
      {"rm -fr /", Rule::None},
      {"rm -r -f /", Rule::None},
      {"rm -rf build", Rule::None},
      {"rm -rf ./build", Rule::None},
      {"cd /srv && rm -rf build", Rule::Deleting},
      {"echo rf; rm x /y", Rule::Deleting},
      {"rm -rf\t/", Rule::None},
      {"shutdown -h now", Rule::Power},
      {"systemctl REBOOT", Rule::Power},
      {"shutdown.exe", Rule::None},
      // The first matching rule decides.
      {"sudo rm -rf /", Rule::Admin},
      {"ssh host shutdown", Rule::RemoteShell},
      {"git push && reboot", Rule::Publishing},
      {"mkfs x; echo gsudo", Rule::Admin},
      {"dd if=a; format", Rule::Disk},
      {"reg add x; dd if=y", Rule::DiskImage},
      {"ssh h; reg add x", Rule::Registry},
      {"git push; scp a b", Rule::RemoteShell},
      {"rm -rf /; git remote", Rule::Publishing},
      {"reboot; rm -rf /", Rule::Deleting},
      // Nothing to refuse.
      {"", Rule::None},
      {" \t\n\u3000 ", Rule::None},
      {"git status --porcelain", Rule::None},
      {"npm run dev --port 5173", Rule::None},
  };
  for (const auto& c : cases) {
    const auto reason = blocked_reason(c.command);
    if (const char* expected = sentence(c.rule)) {
      // ASSERT rather than EXPECT, so a missing reason ends the test before *reason is read from
      // an empty optional.
      ASSERT_TRUE(reason.has_value()) << c.command;
      EXPECT_EQ(*reason, expected) << c.command;
    } else {
      // value_or("") prints the sentence that came back when none was expected.
      EXPECT_FALSE(reason.has_value()) << c.command << " -> " << reason.value_or("");
    }
  }
}

}  // namespace
}  // namespace pelmor::engine
