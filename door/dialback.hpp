// The dial-back: hang up on the caller, wait, call the number back, confirm who answered,
// run the BBS's validation program, record the outcome and keep or drop the call.
#pragma once

namespace quor {

// Returns 0 when it gives up before a confirmed connection; otherwise ends the program.
int modem_command(const char* number);
void fix_user_name();

}  // namespace quor
