// The text of the views: speeds, ids and kinds in words, device strings
// made safe to show, and lines and columns laid out for a terminal or a
// pipe.
#ifndef VEXOUSB_CLI_TEXT_H
#define VEXOUSB_CLI_TEXT_H

#include <stddef.h>

#include <string>
#include <vector>

namespace vexocli {

// "1.5M", "12M", "480M", "5G", "10G"; "-" for 0.
std::string SpeedText(int speed);
// The same from the listing's Spd= text in Mbit/s ("1.5", "12", "5000");
// text that is no number is shown as it is, "-" for none.
std::string SpeedText(const std::string &mbps);
// The id as four lower-case hex digits.
std::string Hex4(int id);
// "disk", "printer", ... for a record's kind code.
const char *KindName(int type);

// Device strings as text for a terminal or a pipe: control characters and
// bytes that are not UTF-8 become '?', so that nothing read from a device
// can steer the terminal.
std::string Printable(const std::string &text);

// Prints lines of text with trailing blanks dropped.  On a terminal, lines
// longer than its width are cut with an ellipsis; in a pipe or file never.
class Screen {
public:
    static Screen ForStdout();
    // Lines are never cut, on a terminal too (--wide).
    static void NeverCut();
    void Line(std::string text) const;
    // A line never cut, with trailing blanks dropped: one that is longer
    // than the terminal is left long.
    void WholeLine(std::string text) const;
    // The terminal's width in columns, 0 when lines are not cut.
    size_t Width() const { return width_; }
    const std::string &Ellipsis() const { return ellipsis_; }

private:
    size_t width_ = 0;  // 0: no cutting
    std::string ellipsis_;
};

// Aligned columns, two blanks apart; empty cells show "-".  On a terminal
// the columns marked in `shortens` are shortened (their cells cut with an
// ellipsis, the widest first) until the line fits; the other columns are
// never cut, and a line that still does not fit is left long.
void PrintTable(const Screen &screen, const std::vector<std::vector<std::string>> &rows,
                const std::vector<bool> &shortens = {});

}  // namespace vexocli

#endif
