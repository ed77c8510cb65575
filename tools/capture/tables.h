// The device tables of a capture (/tmp/usbtab and /tmp/satatab, copied or
// written from /sys/block and /sys/class/usbmisc), /tmp/cardreader, and
// what the library looks at beside them: an empty file under dev/ for each
// node a kept table name stands for, and the block devices' links under
// sys/block/.
#ifndef VEXOUSB_CAPTURE_TABLES_H
#define VEXOUSB_CAPTURE_TABLES_H

#include <string>

#include "bundle.h"

namespace vexocapture {

// A name and path that a table line can carry as they are: the library
// reads a line's name up to a blank, tab, '=' or line feed and its value
// up to the line's end, and a NUL byte ends a line's text.
bool TableCanCarry(const std::string &name, const std::string &path);

// Adds tmp/usbtab, tmp/satatab and tmp/cardreader.
void CaptureTables(Bundle *bundle);

// Adds dev/ and sys/block/ for the tables and listing already in the bundle.
void CaptureNodesAndLinks(Bundle *bundle);

}  // namespace vexocapture

#endif
