// Process and per-user folder facts from Linux, for the runtime's log and temporary files.
// Plain C++ without the runtime: the runtime builds on this, never the other way round.
#pragma once

#include <cstddef>

// Full path of the running executable; 1 when it fitted in room.
int Platform_ExecutablePath(char* dst, int room) noexcept;
// The process arguments from /proc/self/cmdline, NUL-separated; the byte count or -1.
int Platform_ReadCmdline(char* dst, int room) noexcept;
// $XDG_STATE_HOME/torvaone (default ~/.local/state/torvaone), created with mode 0700;
// no trailing '/'. 1 on success.
int Platform_StateFolder(char* dst, int room) noexcept;
// 1 when the folder exists and this process may create files in it.
int Platform_FolderWritable(const char* folder) noexcept;
// Creates the folder and its missing parents with the given mode; 1 when it exists after.
int Platform_MakeFolders(const char* folder, unsigned mode) noexcept;
// Copies up to count bytes from an address that may be unmapped; returns how many of the
// leading bytes could be read (never faults).
size_t Platform_SafeRead(const void* address, void* dst, size_t count) noexcept;
// 1 when the file descriptor is a terminal.
int Platform_IsTerminal(int fd) noexcept;
