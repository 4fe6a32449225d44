/*
 * Turns script text into a Config, one statement a line. parse_script splits a line into words
 * with tokens, then statement picks an arm by the first word and writes into the Config, with
 * step_of and outcome_stmt reading the longer tails. Names that statement has no arm for are
 * looked up in the BEHAVIOURS table, which also feeds behaviour_known, set_behaviour and the help
 * text, so a new row appears in all of them. Helpers report failure by returning false with a bare
 * reason; callers add the name and the line number on the way out. Later statements build on or
 * overwrite what earlier ones stored.
 */
#include "script.hpp"

#include <cctype>
#include <sstream>
#include <vector>

namespace modemsim {

namespace {
// A raw string, so the backslashes are printed as they stand. It ends in a heading because
// script_help appends one row for each BEHAVIOURS entry straight after it.
const char* const STATEMENTS_HELP = R"(Script statements, one a line ('#' starts a comment; texts in double quotes
with \r \n \t \\ \" \xHH):
  protocol rfc2217|ip232
  speed BPS                    the caller's line speed (default 2400)
  max-speed BPS                the fastest DTE speed the modem takes (default 2400)
  model "TEXT"                 the answer to ATI0 (default "2400")
  caller off                   nobody is on line when the door starts
  caller STEP...               the caller's next action
  number DIGITS OUTCOME [delay MS]
                               OUTCOME: answer busy no-answer no-carrier no-dialtone silence
                               delayed blacklisted
  number DIGITS STEP...        the answerer's next action once connected
  other OUTCOME [delay MS]     numbers not named (default no-carrier)
  fault NAME                   a misbehaving modem: dcd-always-on (DCD up whatever &C
                               says), ignores-dtr (whatever &D says), silent (never
                               answers), no-ampersand (ERROR to every &-command)
  factory c0d0|c1d2            what &F loads: DCD always on and DTR ignored, or (default) DCD
                               following the carrier and DTR hanging up; Z loads c1d2
  dial instant                 every dial's outcome at once, as from a network modem
  lock-speed BPS               the serial side runs at BPS only (300 to 230400) and hears
                               nothing sent at any other speed
A STEP is any of: wait "TEXT" (until it has arrived), delay MS, send "TEXT", hangup.
Ways of real modems (none by default), each also an option --NAME [VALUE]:
)";

// The behaviours of real modems by name: the script statement NAME [VALUE] and the option
// --NAME [VALUE] both come from this table.
struct BehaviourWord {
    const char* name;
    const char* value;  // what it takes, for the help; "" for nothing
    // May hold a line break; the text then carries its own indent for the second line, since
    // script_help pads only the first.
    const char* help;
    // Stores the value in `b`, or returns false with a reason that leaves out the behaviour's
    // name, which set_behaviour puts in front.
    bool (*set)(const std::string& v, Behaviours& b, std::string& err);
};

// Declared ahead of its definition because the lambdas in the table below call it.
bool ms_value(const std::string& v, long lo, long hi, int& into, std::string& err);

// Lambdas without captures convert to the plain function pointer in `set`. Those for behaviours
// without a value return the assignment itself, which both turns the flag on and reports success.
const BehaviourWord BEHAVIOURS[] = {
    {"ringing", "MS", "RINGING every MS ms (100-60000) while it rings",
     [](const std::string& v, Behaviours& b, std::string& e) { return ms_value(v, 100, 60000, b.ringing_ms, e); }},
    {"reports", "", "CARRIER/PROTOCOL:/COMPRESSION: before CONNECT",
     [](const std::string&, Behaviours& b, std::string&) { return b.connect_reports = true; }},
    {"connect-text", "\"TEXT\"", "the dial's verbose CONNECT line in full",
     [](const std::string& v, Behaviours& b, std::string& e) {
         // rfind with position 0 can match only at the start, so this is a prefix test; it also
         // rules out an empty text.
         bool printable = v.size() <= 60 && v.rfind("CONNECT", 0) == 0;
         // Control characters fail here, so an escape such as \r cannot put a line break into the
         // result. Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned (above
         // 0x7E).
         for (char c : v) printable = printable && c >= 0x20 && c < 0x7F;
         if (!printable) e = "connect-text is up to 60 printable characters starting CONNECT";
         else b.connect_text = v;
         return printable;
     }},
    {"line-end", "cr|lf", "results end in CR alone or LF alone",
     [](const std::string& v, Behaviours& b, std::string& e) {
         // crlf is taken as well, so a later statement or option can go back from cr or lf.
         if (v != "cr" && v != "lf" && v != "crlf") {
             e = "line-end is cr, lf or crlf";
             return false;
         }
         b.line_end = v == "cr" ? LineEnd::cr : v == "lf" ? LineEnd::lf : LineEnd::crlf;
         return true;
     }},
    {"late-echo", "MS", "the echo comes MS ms (1-5000) late",
     [](const std::string& v, Behaviours& b, std::string& e) { return ms_value(v, 1, 5000, b.late_echo_ms, e); }},
    {"reset-noise", "", "8-bit noise while the modem resets",
     [](const std::string&, Behaviours& b, std::string&) { return b.reset_noise = true; }},
    {"slow-reset", "MS", "OK to ATZ MS ms (1-10000) late, deaf till then",
     [](const std::string& v, Behaviours& b, std::string& e) { return ms_value(v, 1, 10000, b.slow_reset_ms, e); }},
    {"deaf-after-ok", "MS", "commands ignored MS ms (1-5000) after each OK",
     [](const std::string& v, Behaviours& b, std::string& e) { return ms_value(v, 1, 5000, b.deaf_after_ok_ms, e); }},
    {"escape-hangs-up", "", "+++ ends the call at once: NO CARRIER",
     [](const std::string&, Behaviours& b, std::string&) { return b.escape_hangs_up = true; }},
    {"spaced-dial-tone", "", "\"NO DIAL TONE\" for \"NO DIALTONE\"",
     [](const std::string&, Behaviours& b, std::string&) { return b.spaced_dial_tone = true; }},
    {"final-text", "\"TEXT\"", "every dial ends at once in TEXT (\"+CME ERROR: 30\",\n"
                                 "                               \"NO MSN/EAZ\"), the call not made",
     [](const std::string& v, Behaviours& b, std::string& e) {
         // Emptiness needs its own test here, as there is no required prefix to exclude it.
         bool printable = !v.empty() && v.size() <= 60;
         for (char c : v) printable = printable && c >= 0x20 && c < 0x7F;
         if (!printable) e = "final-text is 1 to 60 printable characters";
         else b.final_text = v;
         return printable;
     }},
    {"reset-error", "", "ERROR to every command but AT and ATDT",
     [](const std::string&, Behaviours& b, std::string&) { return b.reset_error = true; }},
    {"no-dcd", "", "DCD never rises (a 3-wire line)",
     [](const std::string&, Behaviours& b, std::string&) { return b.no_dcd = true; }},
    {"one-line-connect", "", "\"PROTOCOL: LAPM; COMPRESSION: V42B; CONNECT 2400\"",
     [](const std::string&, Behaviours& b, std::string&) { return b.one_line_connect = true; }},
    {"stored-profile", "\"CMDS\"", "what Z loads and AT&V shows: \"&D3\", \"Q1\",\n"
                                   "                               \"V0\", \"&C0\", \"S2=128\", \"S12=150\", \"S7=60\"",
     [](const std::string& v, Behaviours& b, std::string& e) {
         // The profile is checked before it is stored, so a refused one leaves the previous value
         // in place.
         if (!check_profile(v, e)) return false;
         b.stored_profile = v;
         return true;
     }},
};

// Exact, case-sensitive search. The pointer leads into the static table, so it stays valid;
// nullptr means the name is not a behaviour.
const BehaviourWord* behaviour_word(const std::string& name) {
    for (const BehaviourWord& w : BEHAVIOURS)
        if (name == w.name) return &w;
    return nullptr;
}

// Splits a line into words; quoted texts become one word with their escapes resolved.
bool tokens(const std::string& line, std::vector<std::string>& out, std::string& err) {
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        // Reached only where a word could begin, so a # inside a word or a quoted text is kept:
        // a#b is one word.
        if (c == '#') break;
        std::string w;
        // A quote opens a text only at the start of a word. In ab"c d" it is an ordinary
        // character, giving the two words ab"c and d".
        if (c != '"') {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
            out.push_back(w);
            continue;
        }
        ++i;
        bool closed = false;
        while (i < line.size()) {
            char d = line[i++];
            if (d == '"') {
                closed = true;
                break;
            }
            // The bounds test keeps the read of the escaped character inside the line. A backslash
            // that ends the line is taken literally, and the text then fails as unterminated.
            if (d != '\\' || i >= line.size()) {
                w += d;
                continue;
            }
            char e = line[i++];
            switch (e) {
            case 'r': w += '\r'; break;
            case 'n': w += '\n'; break;
            case 't': w += '\t'; break;
            case 'x': {
                int v = 0, n = 0;
                // Takes one or two digits and no more: \x1B gives 1 * 16 + 11 = 27, while \x414
                // gives the character 0x41 followed by a plain 4.
                while (n < 2 && i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) {
                    char h = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i++])));
                    v = v * 16 + (h <= '9' ? h - '0' : h - 'a' + 10);
                    ++n;
                }
                if (n == 0) {
                    err = "\\x needs hex digits";
                    return false;
                }
                w += static_cast<char>(v);
                break;
            }
            default: w += e; break;
            }
        }
        if (!closed) {
            err = "unterminated text";
            return false;
        }
        // An empty text "" still counts as a word. The quotes are gone from here on, so later code
        // cannot tell a quoted word from a bare one.
        out.push_back(w);
    }
    return true;
}

// Accepts decimal digits only, so signs, spaces and units fail. `v` may hold a partial value after
// a failure; use it only when the result is true.
bool number_of(const std::string& w, long lo, long hi, long& v) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow.
    if (w.empty() || w.size() > 9) return false;
    v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v >= lo && v <= hi;
}

// Leaves `into` alone on failure. The upper limits passed by the table are at most 60000, so the
// narrowing to int loses nothing.
bool ms_value(const std::string& v, long lo, long hi, int& into, std::string& err) {
    long n = 0;
    if (!number_of(v, lo, hi, n)) {
        err = "wants " + std::to_string(lo) + " to " + std::to_string(hi) + " ms, not \"" + v + "\"";
        return false;
    }
    into = static_cast<int>(n);
    return true;
}

bool outcome_of(const std::string& w, Outcome& o) {
    // The spelling comes from outcome_name, so this list is the only thing to extend here for a
    // new Outcome; one left out cannot be named in a script.
    static const Outcome all[] = {Outcome::answer,      Outcome::busy,    Outcome::no_answer,  Outcome::no_carrier,
                                  Outcome::no_dialtone, Outcome::silence, Outcome::delayed, Outcome::blacklisted};
    for (Outcome x : all)
        if (w == outcome_name(x)) {
            o = x;
            return true;
        }
    return false;
}

// Reads "wait T", "delay MS", "send T", "hangup" words from `i` into one step.
bool step_of(const std::vector<std::string>& t, std::size_t i, Step& s, std::string& err) {
    // Each word fills its own field of the step, so their order within a statement does not
    // matter, and a repeated word replaces the earlier value. Actions that must follow one another
    // need separate statements.
    for (; i < t.size(); ++i) {
        const std::string& w = t[i];
        long v = 0;
        // Checked before the branches below, which step `i` on to the value without looking at the
        // size.
        if ((w == "wait" || w == "send" || w == "delay") && i + 1 >= t.size()) {
            err = "\"" + w + "\" needs a value";
            return false;
        }
        // The next word is the value whatever it says: wait send waits for the text "send".
        if (w == "wait") s.wait_for = t[++i];
        else if (w == "send") s.send = t[++i];
        else if (w == "delay") {
            if (!number_of(t[++i], 0, 3600000, v)) {
                err = "delay must be 0 to 3600000 ms";
                return false;
            }
            s.delay_ms = static_cast<int>(v);
        } else if (w == "hangup") s.hang_up = true;
        else {
            err = "unknown word \"" + w + "\"";
            return false;
        }
    }
    return true;
}

// The result says whether t[i] is an outcome at all, not whether the statement is good. False
// leaves `n` and `err` untouched so the caller can try another reading; true with a non-empty
// `err` means an outcome with a bad tail. `i` must be within `t`.
bool outcome_stmt(const std::vector<std::string>& t, std::size_t i, Number& n, std::string& err) {
    if (!outcome_of(t[i], n.outcome)) return false;
    long v = 0;
    if (i + 1 < t.size()) {
        // The size test comes before t[i + 2] is read and also refuses extra words. For number 555
        // busy delay 500, `i` is 2 and the size 5, so 2 + 3 matches.
        if (t[i + 1] != "delay" || i + 3 != t.size() || !number_of(t[i + 2], 0, 3600000, v)) {
            err = "expected: OUTCOME [delay MS]";
            return true;
        }
        n.delay_ms = static_cast<int>(v);
    }
    return true;
}

// Needs at least one word in `t`. Most arms test the word count along with the name, so a known
// statement with the wrong number of words falls through to the last else. The arms come before
// the behaviour lookup and would win over a table row of the same name.
bool statement(const std::vector<std::string>& t, Config& c, std::string& err) {
    const std::string& k = t[0];
    long v = 0;
    if (k == "protocol" && t.size() == 2 && (t[1] == "rfc2217" || t[1] == "ip232")) {
        c.protocol = t[1] == "ip232" ? Protocol::ip232 : Protocol::rfc2217;
    } else if ((k == "speed" || k == "max-speed") && t.size() == 2) {
        if (!number_of(t[1], 300, 115200, v)) {
            err = k + " must be 300 to 115200";
            return false;
        }
        (k == "speed" ? c.caller_speed : c.max_speed) = v;
    } else if (k == "factory" && t.size() == 2 && (t[1] == "c0d0" || t[1] == "c1d2")) {
        c.factory_c0d0 = t[1] == "c0d0";
    } else if (k == "dial" && t.size() == 2 && t[1] == "instant") {
        c.instant_dial = true;
    } else if (k == "lock-speed" && t.size() == 2) {
        if (!number_of(t[1], 300, 230400, v)) {
            err = "lock-speed must be 300 to 230400";
            return false;
        }
        c.locked_speed = v;
    } else if (k == "model" && t.size() == 2) {
        c.model_reply = t[1];
    } else if (k == "fault" && t.size() == 2) {
        if (!set_fault(t[1], c.faults)) {
            err = "unknown fault \"" + t[1] + "\" (known: " + FAULT_NAMES + ")";
            return false;
        }
    } else if (const BehaviourWord* w = behaviour_word(k); w != nullptr) {
        // The row's `value` text doubles as the switch: empty means the name must stand alone,
        // anything else means exactly one value follows.
        if (t.size() != (*w->value != '\0' ? 2u : 1u)) {
            err = k + (*w->value != '\0' ? std::string(" takes ") + w->value : std::string(" takes no value"));
            return false;
        }
        return set_behaviour(k, t.size() == 2 ? t[1] : std::string(), c.behaviours, err);
    } else if (k == "caller" && t.size() == 2 && t[1] == "off") {
        // This arm has to precede the general caller one, where step_of would refuse "off" as an
        // unknown word.
        c.caller_on_line = false;
    } else if (k == "caller" && t.size() >= 2) {
        Step s;
        if (!step_of(t, 1, s, err)) return false;
        // Each caller statement adds one step, so the steps keep the order of the script.
        c.caller.push_back(s);
    } else if (k == "number" && t.size() >= 3) {
        // The first mention of a number creates its entry and later ones add to it, so one
        // statement can set the outcome and others append the answerer's steps.
        Number& n = c.numbers[t[1]];
        // Emptied first because outcome_stmt signals a bad tail through `err` alone; leftover text
        // would make a good statement fail.
        err.clear();
        // The outcome reading is tried first; only when the word is no outcome are the same words
        // read as a step.
        if (outcome_stmt(t, 2, n, err)) return err.empty();
        Step s;
        if (!step_of(t, 2, s, err)) return false;
        n.script.push_back(s);
    } else if (k == "other" && t.size() >= 2) {
        err.clear();
        if (!outcome_stmt(t, 1, c.other_numbers, err)) {
            // Steps are not accepted here, so a word that is no outcome is an error at once;
            // outcome_stmt gives no reason for that case.
            err = "unknown outcome \"" + t[1] + "\"";
            return false;
        }
        return err.empty();
    } else {
        err = "unknown or incomplete statement \"" + k + "\"";
        return false;
    }
    return true;
}

}  // namespace

bool behaviour_known(const std::string& name, bool& takes_value) {
    const BehaviourWord* w = behaviour_word(name);
    // The null test must come first, since `w` is read after it; an unknown name reports false for
    // both answers.
    takes_value = w != nullptr && *w->value != '\0';
    return w != nullptr;
}

// Writes `err` only on failure. It does not object to a value given to a behaviour that takes
// none, since those setters ignore it; the script path counts the words beforehand.
bool set_behaviour(const std::string& name, const std::string& value, Behaviours& b, std::string& err) {
    const BehaviourWord* w = behaviour_word(name);
    if (w == nullptr) {
        err = "unknown behaviour \"" + name + "\"";
        return false;
    }
    // Collected apart so that the name can go in front, as in: late-echo: wants 1 to 5000 ms, not
    // "0".
    std::string why;
    if (w->set(value, b, why)) return true;
    err = name + ": " + why;
    return false;
}

std::string script_help() {
    std::string out = STATEMENTS_HELP;
    for (const BehaviourWord& w : BEHAVIOURS) {
        std::string left = std::string("  ") + w.name + (*w.value != '\0' ? " " : "") + w.value;
        // Pads the left column to 31 characters: "  ringing MS" has 12 and gets 19 spaces. An
        // entry of 31 or more gets a single space, so it never runs into its help text.
        left.resize(left.size() < 31 ? 31 : left.size() + 1, ' ');
        out += left + w.help + "\n";
    }
    return out;
}

// Stops at the first bad line. Statements are applied as they are read, so after a failure `c`
// holds the effects of the lines before it.
bool parse_script(const std::string& text, Config& c, std::string& err) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in the message matches the one an
        // editor shows.
        ++n;
        // getline removes only the LF, so the CR of a CRLF script is dropped here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> t;
        std::string why;
        // A blank or comment line yields no words and is passed over, which also guards
        // statement's read of t[0].
        if (!tokens(line, t, why) || (!t.empty() && !statement(t, c, why))) {
            err = "line " + std::to_string(n) + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace modemsim
