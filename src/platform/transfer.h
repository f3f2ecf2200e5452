// Copies the system makes itself, without the bytes passing through the
// tool: an in-kernel copy between two files, and sharing a range of one
// file's blocks with another. A system without such a call says so
// (IoError::unsupported()), and the engine then copies through its own
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/io_error.h"

namespace kelvaro {

// Whether the system offers each of the calls below at all. Where it does
// not, the call answers IoError::unsupported() every time, and the engine
// plans no method that needs it.
bool system_copies_in_kernel();
bool system_streams_in_kernel();
bool system_shares_blocks();

// One in-kernel copy of up to `count` bytes from `in` at `from` to `out`
// at `to`, both offsets explicit; `moved` is what it copied (0: nothing,
// at the source's end or where the file system copies nothing). EINTR is
// returned, not retried.
IoError copy_in_kernel_once(int in, std::uint64_t from, int out, std::uint64_t to,
                            std::uint64_t count, std::uint64_t& moved);

// The same through the older call that writes at the destination's file
// position (sendfile), for pairs of files the first refuses.
IoError send_in_kernel_once(int in, std::uint64_t from, int out, std::uint64_t to,
                            std::uint64_t count, std::uint64_t& moved);

// Makes `size` bytes of `out` at `to` share the blocks of `in` at `from`
// (FICLONERANGE); the offsets and the size lie on the file system's
// blocks, but for a range that ends at the source's end. A refusal says
// only that these ranges cannot be shared (ENOTTY, EOPNOTSUPP, EXDEV,
// EINVAL...).
IoError share_blocks(int in, std::uint64_t from, int out, std::uint64_t to, std::uint64_t size);

}  // namespace kelvaro
