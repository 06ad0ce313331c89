/*
 * Decides whether a shell command from the hub may run by testing its trimmed, lower-cased text
 * against fixed literals, in a fixed order, and returning the sentence of the first rule that
 * matches. The substring tests match a literal anywhere, even inside a longer word. The whole-word
 * tests only match a word from util::split_words that equals the literal exactly.
 */
#include "engine/policy.h"

#include <algorithm>
#include <vector>

#include "util/text.h"

namespace pelmor::engine {
namespace {

bool contains(std::string_view text, std::string_view literal) {
  return text.find(literal) != std::string_view::npos;
}

bool has_word(const std::vector<std::string_view>& words, std::string_view literal) {
  return std::ranges::find(words, literal) != words.end();
}

}  // namespace

std::optional<std::string_view> blocked_reason(std::string_view command) {
  // Only ASCII letters are folded: the rules are ASCII, and folding other capitals would
  // depend on a locale the hub cannot see.
  const std::string text = util::ascii_lower(util::trim(command));
  const std::vector<std::string_view> words = util::split_words(text);

  // A bare "sudo", or "sudo " at the start, is caught, so "sudoers.txt" alone passes, while
  // "gsudo" is caught anywhere.
  if (text == "sudo" || text.starts_with("sudo ") || contains(text, "gsudo") ||
      contains(text, "runas ")) {
    return "That command needs administrator rights, so it was blocked.";
  }
  // "format" must be a whole word, so "formatter" passes, while "mkfs" is a substring and also
  // catches "mkfs.ext4".
  if (contains(text, "diskpart") || contains(text, "mkfs") || has_word(words, "format")) {
    return "That command changes a disk, so it was blocked.";
  }
  if (contains(text, "dd if=")) {
    return "That command writes a disk image, so it was blocked.";
  }
  if (contains(text, "reg add") || contains(text, "reg delete")) {
    return "That command edits the registry, so it was blocked.";
  }
  if (has_word(words, "ssh") || has_word(words, "scp")) {
    return "That command opens a remote shell, so it was blocked.";
  }
  if (contains(text, "git push") || contains(text, "git remote")) {
    return "Publishing goes through Pelmor, not a git push from this folder.";
  }
  // All three conditions must hold: "rm -rf /tmp/x" is refused, but "rm -rf build" has no " /", "
  // ~" or "~/" and runs.
  if (contains(text, "rm ") && contains(text, "rf") &&
      (contains(text, " /") || contains(text, " ~") || contains(text, "~/"))) {
    return "That command deletes outside the project, so it was blocked.";
  }
  if (has_word(words, "shutdown") || has_word(words, "reboot")) {
    return "That command would turn the computer off, so it was blocked.";
  }
  return std::nullopt;
}

}  // namespace pelmor::engine
