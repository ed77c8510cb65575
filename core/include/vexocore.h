/*
 * vexocore.h - the public contract of libvexocore.so.6, the appliance's core
 * library: string lists, string utilities, a key/value file reader, a
 * resizing allocator and per-thread error recording.
 *
 * Every function is safe to call from several threads at once on different
 * objects; the error record is kept per thread, like errno.
 */
#ifndef VEXOCORE_H
#define VEXOCORE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VEXOCORE_BUILDING)
#define VEXOCORE_API __attribute__((visibility("default")))
#else
#define VEXOCORE_API
#endif

/* Error codes of ZANQErrSetEx(). */
#define ZANQ_E_BUFSIZE 0x0100 /* the caller's buffer is too small */
#define ZANQ_E_NOMEM   0x0200 /* an allocation failed */
#define ZANQ_E_OPEN    0x0900 /* a file cannot be opened */
#define ZANQ_E_READ    0x0A00 /* a read failed before the end of the file */
#define ZANQ_E_PARAM   0x0D00 /* a bad argument, or a name not in a table */

/*
 * STR_LIST - a list of strings, indexed from 0, in one block: this header,
 * then one text pointer per slot.  Readers may use nItem (the current number
 * of items) and pszItem[0] (the text of item 0, when nItem > 0) directly;
 * everything else belongs to the list.  The texts live in a storage block
 * owned by the list that is kept when the list is emptied, so a list that is
 * refilled line by line stops allocating once it has grown.
 */
typedef struct _tag_STR_LIST {
    int nSlot;       /* item pointers the block has room for */
    int nItem;       /* current number of items */
    char *pData;     /* text storage: the items, each zero-terminated */
    int cbData;      /* size of pData in bytes */
    int cbUsed;      /* bytes of pData in use */
    int reserved;    /* zero */
    char *pszItem[]; /* nSlot text pointers into pData */
} STR_LIST;

#if defined(__i386__)
#ifdef __cplusplus
static_assert(__builtin_offsetof(STR_LIST, nItem) == 4, "item count is the second 32-bit field");
static_assert(__builtin_offsetof(STR_LIST, pszItem) == 24, "item 0 is the seventh 32-bit field");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(__builtin_offsetof(STR_LIST, nItem) == 4, "item count is the second 32-bit field");
_Static_assert(__builtin_offsetof(STR_LIST, pszItem) == 24, "item 0 is the seventh 32-bit field");
#endif
#endif

/* A new empty list with room for size item pointers at first (it grows
 * beyond them as needed), or null when memory runs out, the block would not
 * fit in the address space, or size < 0. */
VEXOCORE_API STR_LIST *ZANQSzListAlloc(int size);
/* Releases the list and its texts; null is accepted. */
VEXOCORE_API void ZANQSzListFree(STR_LIST *list);
/* Empties the list; it keeps its storage and stays usable. */
VEXOCORE_API void ZANQSzListRemoveAll(STR_LIST *list);
/* Appends a copy of text, which may be an item of the list.  The list may
 * move to a larger block: *list is updated, and the old handle is no longer
 * valid.  Result: the new item's index, or -1 (out of memory, or a null
 * argument) with the list unchanged (*list stays valid). */
VEXOCORE_API int ZANQSzListAdd(STR_LIST **list, const char *text);
/* Index of the first item equal to text (exact, case-sensitive), or -1. */
VEXOCORE_API int ZANQSzListFind(const STR_LIST *list, const char *text);
/* The text of item index, owned by the list, or null when out of range. */
VEXOCORE_API char *ZANQSzListGet(const STR_LIST *list, int index);

/*
 * Splits text, which may be an item of the list, at every character of
 * delimiters (runs of delimiters count as one, so no piece is empty) and
 * appends the pieces in order to *list, which may move to a larger block
 * (*list is updated).  Result: the number of pieces appended, 0 when text
 * holds none, -1 for a null argument or when memory runs out (*list then
 * still valid, possibly with some pieces).
 */
VEXOCORE_API int ZANQStrTok(const char *text, const char *delimiters, STR_LIST **list);

/* Removes white space (space, tab, line feed, carriage return, vertical
 * tab, form feed) in place: mode 0 at both ends, 1 leading only, 2 trailing
 * only.  The result starts where text started; null gives null. */
VEXOCORE_API char *ZANQStrTrimSpace(char *text, int mode);

/* A newly allocated string formatted with printf rules, or null.  Release
 * it with ZANQStrPut(). */
VEXOCORE_API char *ZANQStrGet(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Releases a string from ZANQStrGet(); null is accepted. */
VEXOCORE_API void ZANQStrPut(char *text);

/* Non-zero when path exists (a dangling symbolic link does not). */
VEXOCORE_API int ZANQFileExist(const char *path);

/*
 * Reads the value of key from a file of "key=value" lines.  A line's key is
 * its first token, with space, '=', tab and line feed as separators (leading
 * separators skipped); its value is the text after the first '=' after the key
 * with white space trimmed at both ends, and with one pair of enclosing
 * double quotes removed ("a b" gives a b).  A line with no '=' has an empty
 * value; a line without a key (blank, or only separators) matches no key.
 * The first line whose key equals key exactly counts.  The value, of at most
 * size characters, is copied into buffer with its terminator: buffer must
 * hold size + 1 bytes.  flags must be 0.
 * Result: 1 when the key was found and its value copied; 0 when the file has
 * no line for it; -1 when the file cannot be opened or read, is no regular
 * file (a FIFO, socket or device), has a line longer than 1 MiB before the
 * key's line, when the value is longer than size characters (it is not cut,
 * since a cut value may read as another one), or an argument is bad
 * (size <= 0).  When memory for a line runs out the result is -1 with errno
 * set to ENOMEM.  buffer is written only when the result is 1.
 */
VEXOCORE_API int ZANQFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags);

/* Records code for the calling thread, with the source position of the
 * failing step (file may be a full path; its base name is kept). */
VEXOCORE_API void ZANQErrSetEx(int code, const char *file, int line);
/* The calling thread's last recorded code, 0 when none. */
VEXOCORE_API int ZANQErrGet(void);
/* Forgets the calling thread's record. */
VEXOCORE_API void ZANQErrClear(void);
/* Base name of the source file of the last record ("" when none). */
VEXOCORE_API const char *ZANQErrFileGet(void);
/* Source line of the last record (0 when none). */
VEXOCORE_API int ZANQErrLineGet(void);

/* Resizes block like realloc(); on failure releases block and returns null.
 * A size of 0 gives a minimal block rather than null. */
VEXOCORE_API void *reallocf(void *block, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VEXOCORE_H */
