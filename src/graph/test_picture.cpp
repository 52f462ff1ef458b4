/*
 * Holds one process-wide override of the test picture's address behind a mutex, so that reading
 * and replacing it may happen on different threads.
 */
#include "graph/test_picture.h"

#include <mutex>
#include <utility>

namespace dl {

namespace {
// Function-local statics are built on first use, so callers do not depend on the order in which
// globals are set up.
std::mutex& address_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& address_override() {
    static std::optional<std::string> a;
    return a;
}
}  // namespace

std::string test_picture_address() {
    std::lock_guard lock(address_mutex());
    // Returns a copy made under the lock, so a later replacement cannot change it.
    return address_override().value_or(kTestPictureAddress);
}

void set_test_picture_address_for_testing(std::optional<std::string> address) {
    std::lock_guard lock(address_mutex());
    address_override() = std::move(address);
}

}  // namespace dl
