// Number entry and screening: the area-code and local-number dialogues with their
// confirmation, and the screening of area code, number and user name.
#pragma once

#include <functional>
#include <string>

namespace quor {

int get_areacode();
int get_number();
// Outside North America: the one entry of the whole number, with its area code, confirmed in
// the national format and screened by the country's plan. On 1, `whole_number` and `number`
// hold the number as the door dials it and `shown_number` as the caller read it.
int get_phone_number();
extern std::string shown_number;
int test_areacode(const char* string);
int testnumber(const char* string);
int testname();

// The screening rules, as functions of their inputs. A failing rule hands its message for
// the caller and its shorter log text to `refuse`; every rule is applied, in order.
using Refusal = std::function<void(const char* message, const char* log_text)>;
int screen_areacode(const char* string, const Refusal& refuse);
int screen_number(const char* string, const Refusal& refuse);
// The first forbidden word found anywhere in the name, case aside; nullptr when none.
const char* forbidden_word_in(const char* name);

// The entered number once a hyphen was typed: its fourth character (index 3) removed.
// Texts shorter than four characters stay as they are.
void drop_fourth_char(char* text);

}  // namespace quor
