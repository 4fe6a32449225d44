#include "numlist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "clock.hpp"
#include "console.hpp"
#include "display.hpp"
#include "ltimer.hpp"
#include "policy.hpp"
#include "serial.hpp"

namespace quor {

namespace {

bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Copies one word of a line into `out`, bounded by `room`; a blank or control byte
// becomes '_' so the word stays one word, and an empty word becomes "_".
std::size_t put_word(char* out, std::size_t room, const char* word) {
    std::size_t n = 0;
    for (const char* p = word; *p != '\0' && n < room; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        out[n++] = (c <= ' ' || c == 0x7F) ? '_' : *p;
    }
    if (n == 0 && room > 0) out[n++] = '_';
    return n;
}

// Makes the start directory current again, as the dial-back leaves it elsewhere. The files
// are reached through workdir_fd whatever this gives.
void back_to_workdir() {
    if (workdir_fd >= 0 && fchdir(workdir_fd) != 0) {
        // Nothing is lost: the lists and logs are opened through workdir_fd all the same.
    }
}

// A write lock on the whole file while its end is looked at and the line written, so that a
// line another door is writing at that moment is never taken for a last line without its
// end. (An OFD lock: it leaves the call-back lock, a flock on activity.log, alone.) A lock
// that stays taken for a second is done without; the worst is then an empty line.
void lock_for_append(int fd) {
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (int tries = 0; tries < 100; ++tries) {
        if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return;
        kit::sleep_ms(10);
    }
}

// True unless the file has bytes and the last is not a line feed (or cannot be read).
bool ends_with_line_end(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size == 0) return true;
    char last = '\n';
    return pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

// Cuts off the `written` bytes of a line that could not be written whole, so the file keeps
// only whole lines; says what became of them. Only while the line is still the file's end:
// a door that wrote after it (one that waited for the lock in vain) keeps its line.
std::string take_back(int fd, std::size_t written) {
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st{};
    const std::string part = "the " + std::to_string(written) + " bytes written of the line";
    if (end < 0 || fstat(fd, &st) != 0 || st.st_size != end)
        return part + " stay in the file (it changed meanwhile)";
    if (ftruncate(fd, end - static_cast<off_t>(written)) != 0)
        return part + " stay in the file: " + std::strerror(errno);
    return part + " were cut off again";
}

// The user.dat and validate.log writers: number, user, date, time. A line that could not be
// written is also noted in activity.log (when that can still be written): a number missing
// from user.dat is called back again next time.
int write_record(const char* file, const char* number_field) {
    read_clock(today, now);
    back_to_workdir();
    char line[LINE_SIZE];
    const std::size_t length = format_log_line(line, number_field, user, today, now, nullptr);
    const int err = append_line(file, line, length);
    if (err != 0) {
        char note[96];
        std::snprintf(note, sizeof note, "Can't write %s: %s", file, door_file_error(err));
        activity_log(note);
    }
    return err;
}

}  // namespace

int read_record(std::FILE* file, char* number_field, std::size_t size, std::size_t& number_length) {
    int words = 0;
    bool in_word = false;
    number_length = 0;
    if (size > 0) number_field[0] = '\0';
    int c = std::getc(file);
    if (c == EOF) return -1;
    for (; c != EOF && c != '\n'; c = std::getc(file)) {
        if (is_blank(c)) {
            in_word = false;
            continue;
        }
        if (!in_word) ++words;
        in_word = true;
        if (words == 1) {
            if (number_length + 1 < size) number_field[number_length] = static_cast<char>(c);
            ++number_length;
        }
    }
    if (size > 0) number_field[number_length < size ? number_length : size - 1] = '\0';
    return words;
}

bool numbers_match(const char* stored, std::size_t stored_length, const char* wanted,
                   std::string_view home) {
    if (stored_length > NUMBER_WIDTH) return false;
    // The key the call-back counts use, so a number validated as 212 5556789 is the local
    // 5556789 asked for later, and the other way round.
    const std::string a = log_number_key({stored, stored_length}, home);
    const std::string b = log_number_key(wanted, home);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int find_number(std::FILE* file, const char* wanted, std::string_view home) {
    char record_number[NUMBER_WIDTH + 1];
    std::size_t length = 0;
    for (;;) {
        const int words = read_record(file, record_number, sizeof record_number, length);
        if (words < 0) return 0;
        // A line cut short (a full disk, a crash) is no record, and the next line is read
        // as its own all the same.
        if (words >= 4 && numbers_match(record_number, length, wanted, home)) return 1;
    }
}

std::size_t format_log_line(char (&line)[LINE_SIZE], const char* number_field,
                            const char* user_field, const date& d, const time& t,
                            const char* message) {
    // Room is kept for the CR LF and the NUL, so a long message is cut, never the line end.
    constexpr std::size_t limit = LINE_SIZE - 3;
    std::size_t n = put_word(line, limit, number_field);
    if (n < limit) line[n++] = ' ';
    n += put_word(line + n, limit - n, user_field);
    char stamp[48];
    const int stamp_length =
        std::snprintf(stamp, sizeof stamp, " %d/%d/%d %02d:%02d:%02d", d.da_mon, d.da_day,
                      d.da_year, t.ti_hour, t.ti_min, t.ti_sec);
    for (int i = 0; i < stamp_length && n < limit; ++i) line[n++] = stamp[i];
    if (message != nullptr) {
        if (n < limit) line[n++] = ' ';
        // A line end inside the message is written as the files' CR LF.
        for (const char* p = message; *p != '\0' && n < limit; ++p) {
            if (*p == '\n') {
                if (n + 1 >= limit) break;
                line[n++] = '\r';
            }
            line[n++] = *p;
        }
    }
    line[n++] = '\r';
    line[n++] = '\n';
    line[n] = '\0';
    return n;
}

int append_line(const char* file, const char* line, std::size_t length) {
    // In the start directory, wherever the dial-back has left the door; a FIFO or a
    // directory in the file's place is reported, never waited on.
    // Read access too, to see how the file ends; a file we may only write is written blind.
    int fd = open_record_file(file, O_RDWR | O_CREAT | O_APPEND);
    if (fd < 0 && errno == EACCES) fd = open_record_file(file, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) {
        const int err = errno;
        con_printf("\nCan't write %s: %s\n", file, door_file_error(err));
        return err;
    }
    // A file whose last line has no line end (trimmed by hand) gets one first, so the line
    // is not glued to it.
    char text[LINE_SIZE + 2];
    std::size_t n = 0;
    lock_for_append(fd);  // released by the close
    if (!ends_with_line_end(fd)) {
        text[n++] = '\r';
        text[n++] = '\n';
    }
    length = std::min(length, sizeof text - n);
    std::memcpy(text + n, line, length);
    n += length;
    // One write per line: with O_APPEND the kernel places it whole at the end of the file,
    // whatever the doors on other nodes write at the same moment. A short write (the disk
    // filled up in the middle of the line) goes on with the rest, which then fails with the
    // reason; what was written of the line is then cut off again.
    std::size_t done = 0;
    int err = 0;
    while (done < n) {
        const ssize_t w = write(fd, text + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            err = w < 0 ? errno : EIO;
            break;
        }
    }
    if (err != 0 && done == 0) {
        con_printf("\nCan't write %s: %s\n", file, std::strerror(err));
    } else if (err != 0) {
        con_printf("\nCan't write %s: %s; %s\n", file, std::strerror(err), take_back(fd, done).c_str());
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
        con_printf("\nCan't write %s: %s\n", file, std::strerror(err));
    }
    return err;
}

namespace {

// user.dat for reading, when it is a plain file. A device or a pipe in its place could
// block the open or feed words without end (a link to /dev/full reads as endless zeros).
std::FILE* open_list() {
    const int fd = open_record_file("user.dat", O_RDONLY);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) close(fd);
    return file;
}

}  // namespace

int search_user(const char* whole_number_arg) {
    std::FILE* file = open_list();
    if (file == nullptr) {
        const int err = errno;
        con_puts("\nCan't open file user.dat, will create one.\n");
        if (err != ENOENT) con_printf("user.dat: %s\n", door_file_error(err));
        return 0;
    }
    con_puts("\n\n");
    const int found = find_number(file, whole_number_arg, home_area_code(setup, session_plan()));
    std::fclose(file);
    if (found == 0) return 0;
    activity_log("Number found in list");
    send_ch_string("\r\nNumber found in user list.\r\n");
    con_control("\a");  // the door's own bell for the sysop
    if ((ansi == 'c' || ansi == 'C') && file_exists("olduser.ans")) {
        type_file("olduser.ans");
    } else {
        type_file("olduser.txt");
    }
    return 1;
}

int log_user() {
    return write_record("user.dat", whole_number);
}

int validate_log() {
    return write_record("validate.log", number);
}

int activity_log(const char* message) {
    read_clock(today, now);
    if (whole_number[0] == '\0') std::strcpy(whole_number, "NULL");
    back_to_workdir();
    char line[LINE_SIZE];
    const std::size_t length =
        format_log_line(line, whole_number, user, today, now, message == nullptr ? "" : message);
    return append_line("activity.log", line, length);
}

std::size_t activity_log_room() {
    read_clock(today, now);
    char line[LINE_SIZE];
    // The line with an empty message: its words, the blank before the message, CR LF.
    const std::size_t used =
        format_log_line(line, whole_number[0] == '\0' ? "NULL" : whole_number, user, today, now, "");
    return LINE_SIZE - 3 - (used - 2);
}

}  // namespace quor
