// The text screen and keyboard of setup: an 80x25 screen of PC cells (code page 437 byte plus
// attribute) kept in memory and shown through ncursesw (its empty last row left out on a 24-row
// window), keys in the PC's form (a function key is a 0 then its scan code; a sequence curses
// does not know and an Alt+key read as one extended key that only redraws, so only an Esc on
// its own is Esc), and mouse presses handed to the mouse driver's sink.
// Owns the terminal, the cell buffer, the key queue and the break handling; no other file calls curses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace con {

struct Cell {
    std::uint8_t ch;
    std::uint8_t attr;
};

// Takes over the terminal. Returns false with `error` set (a sentence without its full stop)
// when there is no terminal, it has no cursor addressing or it is smaller than 80x24; the
// terminal is then left as it was.
bool start(std::string& error);
// Gives the terminal back (normal screen, echo, mouse reports off).
void stop();
bool started();

// Cell operations; coordinates count from 1. They change the cell buffer, which is shown the
// next time the program waits for input (or on present()).
void put_image(const std::uint8_t* cells, int left, int top, int width, int height);
void save_rect(Cell* out, int left, int top, int right, int bottom);
void restore_rect(const Cell* in, int left, int top, int right, int bottom);
void gotoxy(int col, int row);
int wherex();
int wherey();
// Writes bytes at the cursor, each taking the attribute its cell already has.
void cputs(std::string_view bytes);
void textattr(std::uint8_t attr);
// Writes one character at the cursor in the current text attribute.
void putch(std::uint8_t ch);
// Back to the colours in use when the program started.
void normvideo();
void clrscr();
Cell cell_at(int col, int row);
void present();
void bell();

// Keyboard. kbhit() never blocks; getch() waits for a key.
bool kbhit();
int getch();
// Blocks until some input (key or mouse) arrives or a short time has passed.
void wait_input();
// Reads whatever input is already there, without waiting.
void poll_input();

// Mouse presses (button 0 left, 1 right; cell counted from 0) go to this sink.
bool mouse_available();
void set_mouse_sink(void (*sink)(int button, int col, int row));

}  // namespace con
