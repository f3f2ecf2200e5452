#include "context.h"

#include <algorithm>

#include "methods.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/page_cache.h"

namespace kelvaro::copy {

Piece PieceCursor::next(std::uint64_t max_size) const {
  const std::uint64_t remaining = whole_.size - done_;
  const std::uint64_t size = std::min(max_size, remaining);
  const std::uint64_t offset = backward_ ? remaining - size : done_;
  return {whole_.source + offset, whole_.destination + offset, size};
}

Piece PieceCursor::after(const Piece& piece, std::uint64_t max_size) const {
  const std::uint64_t offset = piece.source - whole_.source;
  if (backward_) {
    const std::uint64_t size = std::min(max_size, offset);
    return {piece.source - size, piece.destination - size, size};
  }
  const std::uint64_t next_offset = offset + piece.size;
  const std::uint64_t size = std::min(max_size, whole_.size - next_offset);
  return {piece.source + piece.size, piece.destination + piece.size, size};
}

void PieceCursor::read_ahead(int source_fd, const Piece& piece) {
  // Four pieces of the buffered method: measured as fast back to front on a
  // cold disk as front to back (see doc/performance.md).
  constexpr std::uint64_t ahead_bytes = std::uint64_t{8} << 20;
  if (!backward_) return;
  const Piece ahead = after(piece, ahead_bytes);
  if (ahead.size == 0) return;
  // Only what the last advice did not cover, which moves a piece at a time.
  const ByteRange wanted{ahead.source, std::min(ahead.source + ahead.size, read_ahead_from_)};
  if (wanted.empty()) return;
  read_ahead_from_ = wanted.begin;
  // Advice on pages already in memory walks them all for nothing.
  const std::optional<std::uint64_t> cached = cached_bytes(source_fd, wanted);
  if (cached && *cached >= wanted.length()) return;
  advise_will_need(source_fd, wanted);
}

CopyContext::CopyContext(const CopyRequest& request, const CopyControls& controls,
                         const CopyPlan& plan, ByteRange first_data)
    : request_(request), controls_(controls), plan_(plan), first_data_(first_data) {}

void CopyContext::touch(ByteRange destination) {
  if (destination.empty()) return;
  std::uint64_t begin = touched_begin_.load(std::memory_order_relaxed);
  while (destination.begin < begin &&
         !touched_begin_.compare_exchange_weak(begin, destination.begin)) {
  }
  std::uint64_t end = touched_end_.load(std::memory_order_relaxed);
  while (destination.end > end && !touched_end_.compare_exchange_weak(end, destination.end)) {
  }
}

void CopyContext::count_done(std::uint64_t bytes) {
  if (controls_.bytes_done != nullptr) {
    controls_.bytes_done->fetch_add(bytes, std::memory_order_relaxed);
  }
}

void CopyContext::used(CopyMethod method) {
  methods_used_.fetch_or(1u << static_cast<unsigned>(method), std::memory_order_relaxed);
}

bool CopyContext::should_stop() {
  if (has_failed()) return true;
  if (interrupt_signal() != 0) {
    fail(CopyFailure::interrupted, {});
    return true;
  }
  return false;
}

Result CopyContext::fail(CopyFailure failure, IoError error) {
  const std::lock_guard<std::mutex> lock(failure_mutex_);
  if (!failed_.load(std::memory_order_relaxed)) {
    failure_.failure = failure;
    failure_.error = error;
    if (failure == CopyFailure::interrupted) failure_.signal = interrupt_signal();
    failed_.store(true, std::memory_order_release);
  }
  return Result::failed;
}

CopyOutcome CopyContext::outcome() const {
  CopyOutcome outcome;
  {
    const std::lock_guard<std::mutex> lock(failure_mutex_);
    outcome = failure_;
  }
  const std::uint64_t begin = touched_begin_.load();
  const std::uint64_t end = touched_end_.load();
  if (begin < end) outcome.touched = {begin, end};
  const unsigned bits = methods_used_.load();
  for (const MethodEntry& entry : copy_methods) {
    if ((bits & (1u << static_cast<unsigned>(entry.method))) != 0) {
      outcome.methods_used.add(entry.method);
    }
  }
  return outcome;
}

}  // namespace kelvaro::copy
