#pragma once
// The address that the built-in test picture node fetches. Tests point it at a server of
// their own on the loopback interface; nothing else changes it.

#include <optional>
#include <string>

namespace dl {

// The fixed HTTPS address of the test picture (a public-domain painting).
inline constexpr const char* kTestPictureAddress =
        "https://upload.wikimedia.org/wikipedia/commons/9/96/"
        "Claude_Monet_-_Woman_with_a_Parasol_-_Madame_Monet_and_Her_Son.jpg";

// The address in force: the fixed one unless a test replaced it.
std::string test_picture_address();

// Replaces the address (none restores the fixed one). For tests only.
void set_test_picture_address_for_testing(std::optional<std::string> address);

}  // namespace dl
