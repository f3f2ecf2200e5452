/*
 * Works out which piece of a block comes next and keeps the shared account of how the copy went. A
 * cursor turns the count of bytes done into offsets from either end. The context writes its marks,
 * methods, progress and first failure through one record pointer, which points at its own record
 * or at one placed in shared memory. Those updates are atomic, so several workers can make them at
 * once, and outcome() turns the record into the caller's result.
 */
#include "context.h"

#include <algorithm>
#include <new>

#include "methods.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/page_cache.h"
#include "undo.h"

namespace kelvaro::copy {

// Source and destination advance by the same offset, counted from the front in both orders. With
// 10 bytes in all, 4 done and a maximum of 4, the piece covers offsets 4 to 8 going forward, and 2
// to 6 going backward.
Piece PieceCursor::next(std::uint64_t max_size) const {
  const std::uint64_t remaining = whole_.size - done_;
  const std::uint64_t size = std::min(max_size, remaining);
  const std::uint64_t offset = backward_ ? remaining - size : done_;
  return {whole_.source + offset, whole_.destination + offset, size};
}

// Works from `piece` alone and not from done_, so it can look past a piece that is not yet marked
// complete.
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
  // Four pieces of the buffered method, so that back to front reads a cold
  // disk as fast as front to back (doc/performance.md, "Overlapping ranges").
  constexpr std::uint64_t ahead_bytes = std::uint64_t{8} << 20;
  if (!backward_) return;
  const Piece ahead = after(piece, ahead_bytes);
  if (ahead.size == 0) return;
  // Only what the last advice did not cover, which moves a piece at a time.
  const ByteRange wanted{ahead.source, std::min(ahead.source + ahead.size, read_ahead_from_)};
  if (wanted.empty()) return;
  // Lowered before the cache is checked, so a range found in memory is not looked up again. If the
  // last advice began at 10 MiB and the next 8 MiB in order are 8 to 16 MiB, only 8 to 10 MiB is
  // wanted.
  read_ahead_from_ = wanted.begin;
  // Advice on pages already in memory walks them all for nothing.
  const std::optional<std::uint64_t> cached = cached_bytes(source_fd, wanted);
  if (cached && *cached >= wanted.length()) return;
  advise_will_need(source_fd, wanted);
}

CopyContext::CopyContext(const CopyRequest& request, const CopyControls& controls,
                         const CopyPlan& plan, ByteRange first_data)
    : request_(request), controls_(controls), plan_(plan), first_data_(first_data) {}

namespace {

// A failure in one word: bit 63 says there is one; the failure's kind, the
// signal and the error below it.
constexpr std::uint64_t failure_set = std::uint64_t{1} << 63;

// The kind takes bits 48 to 55 and the signal bits 40 to 47, so the packed error has to stay below
// bit 40. Signal 2, for instance, is stored as 2 << 40.
std::uint64_t pack_failure(CopyFailure failure, IoError error, int signal) {
  return failure_set | std::uint64_t{static_cast<unsigned>(failure) & 0xffu} << 48 |
         std::uint64_t{static_cast<unsigned>(signal) & 0xffu} << 40 | error.packed();
}

void unpack_failure(std::uint64_t bits, CopyOutcome& outcome) {
  if ((bits & failure_set) == 0) return;
  outcome.failure = static_cast<CopyFailure>((bits >> 48) & 0xffu);
  outcome.signal = static_cast<int>((bits >> 40) & 0xffu);
  outcome.error = IoError::unpacked(bits & ((std::uint64_t{1} << IoError::packed_bits) - 1));
}

// Each field is loaded and stored separately, since atomics cannot be copied as a whole; a writer
// active meanwhile could leave the copy mixed.
void copy_record(const CopyRecord& from, CopyRecord& to) {
  to.touched_begin.store(from.touched_begin.load());
  to.touched_end.store(from.touched_end.load());
  to.methods_used.store(from.methods_used.load());
  to.failure.store(from.failure.load());
  to.done_elsewhere.store(from.done_elsewhere.load());
}

}  // namespace

// The marks form one covering range: touching 0 to 4 and then 8 to 12 gives 0 to 12. A failed
// exchange reloads the current mark, so each loop ends once another thread has moved it at least
// as far.
void CopyContext::touch(ByteRange destination) {
  if (destination.empty()) return;
  std::uint64_t begin = record_->touched_begin.load(std::memory_order_relaxed);
  while (destination.begin < begin &&
         !record_->touched_begin.compare_exchange_weak(begin, destination.begin)) {
  }
  std::uint64_t end = record_->touched_end.load(std::memory_order_relaxed);
  while (destination.end > end &&
         !record_->touched_end.compare_exchange_weak(end, destination.end)) {
  }
}

void CopyContext::keep_before_write(ByteRange destination) const {
  if (controls_.undo != nullptr && !destination.empty()) {
    controls_.undo->keep_before_write(destination);
  }
}

bool CopyContext::keeps_as_written() const {
  return controls_.undo != nullptr && controls_.undo->keeps_in_this_process();
}

void CopyContext::count_done(std::uint64_t bytes) {
  if (record_ != &own_record_) {
    record_->done_elsewhere.fetch_add(bytes, std::memory_order_relaxed);
  } else if (controls_.bytes_done != nullptr) {
    controls_.bytes_done->fetch_add(bytes, std::memory_order_relaxed);
  }
}

void CopyContext::pass_on_progress() {
  // Taking the count and zeroing it is one step, so bytes a worker adds meanwhile are neither lost
  // nor passed on twice.
  const std::uint64_t bytes = record_->done_elsewhere.exchange(0, std::memory_order_relaxed);
  if (bytes != 0 && controls_.bytes_done != nullptr) {
    controls_.bytes_done->fetch_add(bytes, std::memory_order_relaxed);
  }
}

void CopyContext::used(CopyMethod method) {
  record_->methods_used.fetch_or(1u << static_cast<unsigned>(method), std::memory_order_relaxed);
}

void CopyContext::record_in(void* shared) {
  // The memory must be large enough and aligned for a CopyRecord. What was noted so far is copied
  // in before the pointer switches.
  CopyRecord* record = new (shared) CopyRecord;
  copy_record(*record_, *record);
  record_ = record;
}

void CopyContext::record_here() {
  if (record_ == &own_record_) return;
  // Progress goes first, so that no pending bytes are carried into the context's own record, where
  // count_done() would bypass them.
  pass_on_progress();
  copy_record(*record_, own_record_);
  record_->~CopyRecord();
  record_ = &own_record_;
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
  const int signal = failure == CopyFailure::interrupted ? interrupt_signal() : 0;
  // The exchange succeeds only while the word is still 0; a later failure leaves it alone, yet its
  // caller still gets Result::failed.
  std::uint64_t none = 0;
  // The first failure counts.
  record_->failure.compare_exchange_strong(none, pack_failure(failure, error, signal),
                                           std::memory_order_acq_rel);
  return Result::failed;
}

CopyOutcome CopyContext::outcome() const {
  CopyOutcome outcome;
  unpack_failure(record_->failure.load(std::memory_order_acquire), outcome);
  const std::uint64_t begin = record_->touched_begin.load();
  const std::uint64_t end = record_->touched_end.load();
  // An untouched record has begin at UINT64_MAX and end at 0, so the range stays empty.
  if (begin < end) outcome.touched = {begin, end};
  const unsigned bits = record_->methods_used.load();
  for (const MethodEntry& entry : copy_methods) {
    if ((bits & (1u << static_cast<unsigned>(method_of(entry)))) != 0) {
      outcome.methods_used.add(method_of(entry));
    }
  }
  return outcome;
}

}  // namespace kelvaro::copy
