/* The C interface of the Gridwell conversion core (libgridwell_core.so).
 * Every returned string is newly allocated, NUL-terminated UTF-8, owned by the caller until it is
 * passed to free_rust_string. Null arguments count as empty strings. Nothing is thrown across it. */
#ifndef GRIDWELL_CORE_H
#define GRIDWELL_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define GRIDWELL_EXPORT __attribute__((visibility("default")))
#else
#define GRIDWELL_EXPORT
#endif

/* Converts `input` as the job configuration JSON `config` asks, writing one file per sheet into the
 * directory `output` (a path with an extension stands for its parent directory). Returns the run
 * report JSON or an error answer {"status": "error", "msg": ...}; never null. Synchronous. */
GRIDWELL_EXPORT char* run_conversion(const char* config, const char* input, const char* output);

/* Returns a newly allocated "pong". */
GRIDWELL_EXPORT char* ping_rust(void);

/* Releases a string returned by run_conversion or ping_rust; null is ignored. */
GRIDWELL_EXPORT void free_rust_string(char* text);

#ifdef __cplusplus
}
#endif

#endif /* GRIDWELL_CORE_H */
