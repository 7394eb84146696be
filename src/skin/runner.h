// How skin scripts start programs, open documents and delete files. The desktop layer gives
// the real one (posix_spawn with an argv, xdg-open for documents, folders and URLs); tests
// give a fake. No operation ever goes through a shell: each argument reaches the program as
// one argv element, exactly as given.
#pragma once

enum : int {
    RUNNER_FAILED = 0,        // the program could not be started; *error says why
    RUNNER_RAN = 1,           // started; when waited for, *exitCode is its exit status
    RUNNER_NO_EXIT_CODE = 2,  // waited for, but its exit status could not be read; *error says why
};

struct SkinRunner {
    // Starts program with the arguments (argv[1..], count of them). With wait, returns once
    // the program has ended: a program ended by a signal gives a non-zero *exitCode. Called
    // on script threads, never on the GUI thread.
    int (*run)(void* context, const char* program, const char* const* arguments, int count, int wait,
               int* exitCode, int* error);
    // Opens a document, folder or URL for the user (explore: show the folder). 1 on success.
    int (*open)(void* context, const char* target, int explore);
    // Deletes a file now, or (onRestart) when the application ends, and at its next start if it
    // did not end in order. 1 on success.
    int (*remove)(void* context, const char* path, int onRestart);
    // Asked before each run (null: every run may go ahead): whether the program may be run,
    // and where the application allows it, made runnable (a downloaded file). The document
    // never changes a file's permissions itself. 0 refuses the run.
    int (*prepare)(void* context, const char* program);
};
