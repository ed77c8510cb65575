// The JSON writer: whole documents, streamed ones, JSON Lines and the
// error document.

#include "cli/views/json_writer.h"

#include <stdint.h>
#include <stdio.h>

#include <utility>

#include "common/printable.h"

namespace vexocli {

using nlohmann::json;

namespace {

bool jsonPrinted = false;
bool jsonLines = false;  // each document on a line of its own

std::string Dumped(const json &doc, int indent) { return doc.dump(indent, ' ', false, json::error_handler_t::replace); }

// A JSON string written as it is escaped, without allocating: the document
// that says memory ran out must not need any.  Bytes that are not UTF-8
// become U+FFFD, as PrintJson() replaces them.
void PrintJsonString(const std::string &text) {
    putchar('"');
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            printf("\\%c", c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            printf("\\u%04x", c);
            ++i;
        } else if (c < 0x80) {
            putchar(c);
            ++i;
        } else if (uint32_t code; size_t length = vexotext::SequenceLength(text, i, &code)) {
            fwrite(text.data() + i, 1, length, stdout);
            i += length;
        } else {
            fputs("\xef\xbf\xbd", stdout);
            ++i;
        }
    }
    putchar('"');
}

}  // namespace

void PrintJson(json doc) {
    if (doc.is_object()) doc["schemaVersion"] = kSchemaVersion;
    printf("%s\n", Dumped(doc, jsonLines ? -1 : 2).c_str());
    jsonPrinted = true;
}

void PrintJsonLine(json line) {
    if (line.is_object()) line["schemaVersion"] = kSchemaVersion;
    printf("%s\n", Dumped(line, -1).c_str());
}

void StartStreamedJson() { printf("{\n  \"schemaVersion\": %d,\n", kSchemaVersion); }

void EndStreamedJson() {
    fputs("\n}\n", stdout);
    jsonPrinted = true;
}

void PrintNamesJson(const char *const *names, int count) {
    StartStreamedJson();
    printf("  \"count\": %d,\n  \"names\": [", count);
    for (int i = 0; i < count; ++i) printf("%s\n    %s", i == 0 ? "" : ",", Dumped(json(names[i]), -1).c_str());
    printf("%s]", count == 0 ? "" : "\n  ");
    EndStreamedJson();
}

bool JsonPrinted() { return jsonPrinted; }

void StartJsonLines() { jsonPrinted = true; }

void UseJsonLines() { jsonLines = true; }

namespace {

// The "error" and "path" keys, each on a line of its own indented by two,
// or (`oneLine`) on the line.
void PrintFailureKeys(const Failure &failure, bool oneLine) {
    fputs(oneLine ? "\"error\": " : "  \"error\": ", stdout);
    PrintJsonString(failure.error);
    fputs(oneLine ? ", \"path\": " : ",\n  \"path\": ", stdout);
    if (failure.path.empty())
        fputs("null", stdout);
    else
        PrintJsonString(failure.path);
}

}  // namespace

void PrintFailureKeys(const Failure &failure) { PrintFailureKeys(failure, false); }

void PrintErrorJson(const Failure &failure) {
    if (!jsonLines) {
        StartStreamedJson();
        PrintFailureKeys(failure);
        EndStreamedJson();
        return;
    }
    printf("{\"schemaVersion\": %d, ", kSchemaVersion);
    PrintFailureKeys(failure, true);
    fputs("}\n", stdout);
    jsonPrinted = true;
}

void PrintElement(const json &element, bool first) {
    std::string text = Dumped(element, 2);
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 5) text.replace(at, 1, "\n    ");
    printf("%s    %s", first ? "\n" : ",\n", text.c_str());
}

}  // namespace vexocli
