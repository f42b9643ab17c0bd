/*
 * Checks and unpacks control records, copying the bytes first so buf needs no alignment.
 */
#include <cstring>

#include "control/ctl_request.h"

bool decode_ctl_request(const void *buf, ssize_t n, ctl_request *out) {
    // The cast keeps the comparison signed, so a negative n is refused too.
    if (n < static_cast<ssize_t>(sizeof(ctl_request))) return false;
    ctl_request req;
    memcpy(&req, buf, sizeof req);
    if (req.magic != CTL_MAGIC) return false;
    *out = req;
    return true;
}

void console_request_path(const ctl_request *req, char out[CTL_CONSOLE_PATH_MAX + 1]) {
    const char *text = req->payload + CTL_CONSOLE_OFFSET;
    size_t len = strnlen(text, CTL_CONSOLE_PATH_MAX);
    memcpy(out, text, len);
    out[len] = '\0';
}
