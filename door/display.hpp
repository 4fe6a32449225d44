// Display files (menu, window, newuser, olduser, exit in .ans/.rip/.txt) and RIPscrip
// detection. type_file sends a file paced, with the user-name and delay codes replaced.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

int type_file(const char* file);
int check_for_rip();

// The bytes a display file sends: CR dropped, Ctrl-Z ends it, \%K and \%D replaced, LF
// followed by CR. `pause_after[i]` tells whether byte i is followed by the 10 ms pause.
struct Rendered {
    std::string bytes;
    std::string pause_after;  // one flag ('1' or '0') per byte
    // The \%K and \%D texts as (start, length) in `bytes`, in order: each goes out as one
    // string, which empties the caller's input first, so a key typed ahead is not a choice.
    std::vector<std::pair<std::size_t, std::size_t>> strings;
};
Rendered render_display(std::string_view file, std::string_view user, int delay);

// True when the door's directory holds `name` (any case) as a regular file.
bool file_exists(const char* name);

}  // namespace quor
