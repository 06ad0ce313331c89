# The minisign public key that update packages must be signed with. The default is the
# development key of tools/update_key, whose secret half is in the repository for the local
# service: anyone can sign with it, so a Release build must name the release key instead.
set(PELMOR_DEVELOPMENT_UPDATE_KEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0RFN0YxMkQ2QkI3NjFEClJXUWRkcnZXRW4vZUEwRXo0WnN2dlZzYWhJT1UrRUN1T2FqQ3hnR3hZL2N2emZWTENNdUpQVHFDCg==")
# The key line of the same public key, which the setting may hold instead.
set(development_update_key_line "RWQddrvWEn/eA0Ez4ZsvvVsahIOU+ECuOajCxgGxY/cvzfVLCMuJPTqC")
set(PELMOR_UPDATE_PUBLIC_KEY "${PELMOR_DEVELOPMENT_UPDATE_KEY}" CACHE STRING
    "minisign public key of update packages: base64 of the .pub file, or its key line")
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND
   (PELMOR_UPDATE_PUBLIC_KEY STREQUAL PELMOR_DEVELOPMENT_UPDATE_KEY OR
    PELMOR_UPDATE_PUBLIC_KEY STREQUAL development_update_key_line))
  message(FATAL_ERROR
    "A Release build needs the release update key: configure it with "
    "-DPELMOR_UPDATE_PUBLIC_KEY=<base64 of the release minisign .pub file>. The development "
    "key's secret half is public, so a release that trusted it would install anyone's update.")
endif()
