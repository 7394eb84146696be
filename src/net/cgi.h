#pragma once
// Text made safe for an HTML page, as the HTTP server's page writer and the skin's "HTML"
// script argument write it.

// Writes `text` into `out` (room `size`, always terminated when size > 0) with "\n" as
// "<BR>\n", "\r" dropped, '"', '&', '<', '>' and "(c)" as entities. With `links` 1, a run
// that starts with "http://", "ftp://" or "www." becomes a link (runs of 120 characters or
// more stay text). Output stops when the buffer is full; returns the bytes written.
int Cgi_TextToHtml(const char* text, char* out, int size, int links) noexcept;
