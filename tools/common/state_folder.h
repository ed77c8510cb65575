// What a state folder is: a folder that holds one of the files the library
// reads at its fixed paths, or a fake machine's sysfs for vexousb-capture,
// each below the folder at the fixed path without its leading slash.
// vexousb-sandbox replays such a folder, vexousb diff compares two.
#ifndef VEXOUSB_TOOLS_STATE_FOLDER_H
#define VEXOUSB_TOOLS_STATE_FOLDER_H

#include <string>
#include <vector>

namespace vexotools {

// The paths of which a state folder has at least one: the listing, the
// device table, the name map, and a fake machine's sysfs.
extern const char *const kStateMarks[4];

// "proc/bus/usb/devices, tmp/usbtab, usr/vexo/etc.defaults/usb.map,
// sys/bus/usb/devices", for a message that says what was looked for.
std::string StateMarksText();

// Whether `dir` holds one of kStateMarks (an entry that is a link counts:
// a state's links are replayed as links).
bool IsStateFolder(const std::string &dir);

// The folders right below `dir` (not links to folders) that are state
// folders, in the order the folder lists them.
std::vector<std::string> StateFoldersBelow(const std::string &dir);

}  // namespace vexotools

#endif
