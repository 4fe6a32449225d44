#include "dialback.hpp"

#include <cstring>

#include "session.hpp"

namespace quor {

// The modem dialogue is not built yet: every call-back counts as not made.
int modem_command(const char* dial) {
    (void)dial;
    return 0;
}

void fix_user_name() {
    std::memcpy(user_name, user, sizeof user_name);
    user_name[sizeof user_name - 1] = '\0';
    for (std::size_t i = 0; i < 19 && user_name[i] != '\0'; ++i)
        if (user_name[i] == '_') user_name[i] = ' ';
}

}  // namespace quor
