#pragma once

// Marks a declaration as part of libostrel's public interface. The library is built with hidden
// visibility, so anything without this mark stays internal to the shared object.
#define OSTREL_EXPORT __attribute__((visibility("default")))
