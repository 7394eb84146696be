// Windows icon files (the skin's "logo.ico"): a list of images held as plain pixel arrays, and
// an image turned into an ARGB picture for the window and the tray.
//
// The file is hostile: the directory and every member must lie inside it, and the colour and
// mask rows inside their member. A member that cannot be read (a PNG-compressed 256-pixel
// image, an unsupported depth, a member past the end) is left out with its message; the load
// succeeds when at least one image was read.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct IconSet;
struct IconImage;
extern const char IconClass[];

// An icon image as 32-bit ARGB pixels (alpha in the top byte), rows top first: alpha 0 where
// the mask is set, else 255.
struct IconHandle {
    ClassHandle classHandle;
    int width;
    int height;
    uint32_t* argb;
};
extern const char IconHandleClass[];

int Icon_Create(IconSet** set) noexcept;
void Icon_Delete(IconSet** set) noexcept;
// Appends the images of the file. 1 when at least one image was read (or the file lists
// none), 0 otherwise; the reasons are on the debug output.
int Icon_Load(IconSet* set, const void* bytes, int64_t length) noexcept;
// Walk the list in directory order; 0 when there is no (further) image.
int Icon_FirstImage(IconSet* set, IconImage** image) noexcept;
int Icon_NextImage(IconSet* set, IconImage** image) noexcept;
// Width and height in pixels (1..256) and bits per pixel (1, 4, 8, 24 or 32).
void Icon_GetImageInfo(const IconImage* image, int* width, int* height, int* depth) noexcept;
// The widest image, the first of equally wide ones; null for an empty set.
IconImage* Icon_Widest(IconSet* set) noexcept;
// The image as an ARGB picture; the caller destroys it with Icon_DestroyHandle.
int Icon_MakeHandle(IconSet* set, const IconImage* image, IconHandle** handle) noexcept;
void Icon_DestroyHandle(IconHandle** handle) noexcept;
