// The JSON writer: every document the tool prints on standard output, with
// the version of its shape ("schemaVersion"), bytes that are not UTF-8
// replaced, and the error document of a command that has no document of its
// own.
#ifndef VEXOUSB_CLI_JSON_WRITER_H
#define VEXOUSB_CLI_JSON_WRITER_H

#include <stddef.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/command_line/diagnosis.h"

namespace vexocli {

// The version of the documents' shape, which the schema files under
// share/vexousb/schemas describe: a key removed, renamed or given another
// meaning or type makes a new one.
inline constexpr int kSchemaVersion = 1;

// A JSON document on standard output, with "schemaVersion".
void PrintJson(nlohmann::json doc);
// One line of JSON Lines, with "schemaVersion", on standard output.
void PrintJsonLine(nlohmann::json line);
// {"schemaVersion": 1, "count": N, "names": [...]} as PrintJson() writes
// it, streamed from the names one at a time.
void PrintNamesJson(const char *const *names, int count);
// Whether a document was printed.
bool JsonPrinted();
// Marks the output as JSON Lines, which are whole also when no line comes:
// no error document follows them.
void StartJsonLines();
// Writes every later document, an error's included, on one line of its own
// (JSON Lines).
void UseJsonLines();
// {"schemaVersion": 1, "error": TEXT, "path": FILE or null}.
void PrintErrorJson(const Failure &failure);

// The parts of a document streamed one element at a time, as PrintJson()
// would indent it: its opening "{" with "schemaVersion"; the "error" and
// "path" keys of a failure (no comma after them); one element of an array
// two levels down, after "[" or a previous element; and the closing "}".
void StartStreamedJson();
void PrintFailureKeys(const Failure &failure);
void PrintElement(const nlohmann::json &element, bool first);
void EndStreamedJson();

}  // namespace vexocli

#endif
