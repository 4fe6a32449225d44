// Number entry and screening: the area-code and local-number dialogues with their
// confirmation, and the screening of area code, number and user name.
#pragma once

namespace quor {

int get_areacode();
int get_number();
int test_areacode(const char* string);
int testnumber(const char* string);
int testname();

}  // namespace quor
