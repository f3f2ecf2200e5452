// The engine, in one pass down: it finds out the facts of the block once
// (how the two ranges relate, where the source's data begins, and through
// the undo, the destination's holes), plans from them, has the undo keep
// the landing's old bytes, shares what the file systems can share, has the
// undo reserve the space that what is left will take, then copies it with
// the planned methods, each handing over to the next where it cannot go on.
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

#include "context.h"
#include "io/data_runs.h"
#include "holes.h"
#include "methods.h"
#include "plan.h"
#include "platform/interrupt.h"
#include "platform/space.h"
#include "platform/system.h"
#include "undo.h"

namespace kelvaro {

const char* method_name(CopyMethod method) { return copy::entry_of(method).name; }

namespace copy {
namespace {

// Runs `method`; cloning, which runs on its own, has no piece to copy.
Result run_method(CopyMethod method, CopyContext& context, PieceCursor& cursor) {
  const MethodEntry& entry = entry_of(method);
  return entry.on_its_own ? Result::fall_back : entry.copy(context, cursor);
}

// The parts of the destination that are left to copy once `shared` is.
struct Remaining {
  std::array<ByteRange, 2> ranges{};
  std::size_t count = 0;
  void add(ByteRange range) {
    if (!range.empty()) ranges[count++] = range;
  }
};

// The undo is asked to reserve at most this much at a time, so that the
// progress line can show how far a long reservation has come (64 MiB take
// a fraction of a second on tmpfs, more on a slow file system).
constexpr std::uint64_t reserving_step = std::uint64_t{64} << 20;

// Reserves the space that the source's data in `remaining` will take,
// counting in `passed` how far through the block it has come.
Result reserve_for(CopyContext& context, Undo& undo, const Remaining& remaining,
                   std::atomic<std::uint64_t>* passed) {
  const std::uint64_t block_begin = context.request().landing().begin;
  const auto pass = [&](std::uint64_t landing_position) {
    if (passed != nullptr) passed->store(landing_position - block_begin, std::memory_order_relaxed);
  };
  pass(block_begin);
  SourceLayout layout(context);
  for (std::size_t i = 0; i < remaining.count; ++i) {
    pass(remaining.ranges[i].begin);
    const Result result = layout.for_each_run(
        context.source_of(remaining.ranges[i]),
        [&](ByteRange data) {
          const ByteRange landing = context.landing(data);
          for (std::uint64_t at = landing.begin; at < landing.end;) {
            // Steps end on multiples of the step in the destination, whole
            // pages and blocks: the undo proves a page of a hole its own by
            // what one call adds there (tmpfs), which a page split between
            // two calls would not show.
            const std::uint64_t next_multiple = (at / reserving_step + 1) * reserving_step;
            const ByteRange step{at, std::min(landing.end, next_multiple)};
            if (const IoError error =
                    undo.reserve(step, [&context] { return context.should_stop(); })) {
              return context.fail(CopyFailure::reserve_failed, error);
            }
            if (context.has_failed()) return Result::failed;
            pass(step.end);
            at = step.end;
          }
          return Result::done;
        },
        [&](ByteRange hole) {
          pass(context.landing(hole).end);
          return Result::done;
        });
    if (result != Result::done) return Result::failed;
  }
  return Result::done;
}

Result copy_range(CopyContext& context, ByteRange range) {
  const Piece part{context.source_of(range.begin), range.begin, range.length()};
  PieceCursor cursor(part, context.plan().backward);
  for (std::size_t i = 0; i < context.plan().method_count; ++i) {
    const Result result = run_method(context.plan().methods[i], context, cursor);
    if (result != Result::fall_back || cursor.finished()) return result;
  }
  return Result::done;
}

// A block whose end lies in a hole of the source past the destination's
// end has not grown the destination to the block's end yet.
Result grow_to_block_end(CopyContext& context) {
  const CopyRequest& request = context.request();
  const std::uint64_t block_end = request.landing().end;
  const int fd = context.destination_fd();
  if (!request.destination->regular() || current_length(fd, block_end) >= block_end) {
    return Result::done;
  }
  // The last byte lies in a hole of the source, so it is a zero anyway.
  context.keep_before_write({block_end - 1, block_end});
  context.touch({block_end - 1, block_end});
  if (IoError error = extend_to(fd, block_end)) {
    return context.fail(CopyFailure::write_failed, error);
  }
  return Result::done;
}

// The first run of data in the source's block, found beside `meanwhile`
// where that pays: on a file system that keeps its files in memory the
// walk reads the entry of every page up to the first hole, however short
// the block, as does the destination's in `meanwhile`; elsewhere the file
// system's extents answer at once.
ByteRange first_data_beside(const CopyRequest& request, const std::function<void()>& meanwhile) {
  const auto walk = [&request] {
    return next_data(*request.source, request.source_offset,
                     request.source_offset + request.length);
  };
  ByteRange found;
  std::thread walker;
  if (request.source->file_system.in_memory && usable_cpus() > 1) {
    try {
      // A stop goes to the thread that waits in the long calls, not here.
      const InterruptsBlocked blocked;
      walker = std::thread([&] { found = walk(); });
    } catch (const std::system_error&) {
      // No thread to be had: one walk after the other.
    }
  }
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{walker};
  meanwhile();
  if (!walker.joinable()) return walk();
  walker.join();
  return found;
}

void enter(const CopyControls& controls, CopyPhase phase) {
  if (controls.phase != nullptr) controls.phase->store(phase);
}

// The phases a copy goes through after it has looked at the files: into
// the destination, or into or out of a staged copy's temporary file, where
// there are no old bytes to keep.
struct Phases {
  CopyPhase reserving = CopyPhase::reserving;
  CopyPhase copying = CopyPhase::copying;
  bool keeps = true;
};

// Copies the block as planned from what `relation` says of its ranges.
CopyOutcome copy_planned(const CopyRequest& request, const CopyControls& controls,
                         const Relation& relation, const Phases& phases = {}) {
  Undo* const undo = controls.undo;
  enter(controls, CopyPhase::examining);
  IoError examined;
  CopyFacts facts{relation, {}};
  facts.first_data = first_data_beside(request, [&] {
    if (undo != nullptr) examined = undo->examine(request.landing());
  });
  const CopyPlan plan = plan_copy(request, controls, facts);
  CopyContext context(request, controls, plan, facts.first_data);
  if (examined) {
    context.fail(CopyFailure::write_failed, examined);
    return context.outcome();
  }
  // Before the first write, sharing included.
  if (undo != nullptr) {
    if (phases.keeps) enter(controls, CopyPhase::keeping);
    undo->keep(request.landing(), plan.clone_range, [&context] { return context.should_stop(); });
    if (context.should_stop()) return context.outcome();
  }

  const ByteRange landing = request.landing();
  Remaining remaining;
  if (plan.clone_range.empty()) {
    remaining.add(landing);
  } else {
    std::uint64_t shared_end = plan.clone_range.begin;
    if (share_extents(context, plan.clone_range, shared_end) == Result::failed) {
      return context.outcome();
    }
    remaining.add({landing.begin, plan.clone_range.begin});
    remaining.add({shared_end, landing.end});
  }
  if (undo != nullptr) {
    enter(controls, phases.reserving);
    if (reserve_for(context, *undo, remaining, controls.bytes_reserved) == Result::failed) {
      return context.outcome();
    }
  }
  enter(controls, phases.copying);
  for (std::size_t i = 0; i < remaining.count; ++i) {
    if (context.should_stop() || copy_range(context, remaining.ranges[i]) == Result::failed) {
      return context.outcome();
    }
  }
  grow_to_block_end(context);
  return context.outcome();
}

// The room a staged copy takes in its temporary file, reserved before the
// block goes in, so that a full /tmp shows before anything is written. The
// file is the engine's own and new: nothing is kept, and nothing needs to
// be given back, as it goes with the file.
class StagingRoom final : public Undo {
 public:
  explicit StagingRoom(const OpenedFile& temporary) : fd_(temporary.fd.get()) {}
  IoError examine(ByteRange) override { return {}; }
  void keep(ByteRange, ByteRange, const StopCheck&) override {}
  void keep_before_write(ByteRange) override {}
  bool keeps_in_this_process() const override { return false; }
  IoError reserve(ByteRange range, const StopCheck& should_stop) override {
    // In steps, so that a stop waits for one step at most.
    constexpr std::uint64_t step = std::uint64_t{64} << 20;
    for (std::uint64_t at = range.begin; at < range.end && !should_stop(); at += step) {
      const IoError error = allocate_keeping_length(fd_, {at, std::min(range.end, at + step)});
      if (error.is_unsupported()) return {};
      if (error) return error;
    }
    return {};
  }

 private:
  int fd_;
};

CopyOutcome stage_failure(IoError error) {
  CopyOutcome outcome;
  outcome.failure = CopyFailure::stage_failed;
  outcome.error = error;
  return outcome;
}

// Copies the block into a temporary file of its own, then out of it into
// the destination: exact however the two ranges lie, at twice the I/O.
// Both copies go through the tool's own reads and writes, so that a
// failure names the file that failed: what goes wrong with the temporary
// file is a failure to hold the block.
CopyOutcome copy_staged(const CopyRequest& request, const CopyControls& controls) {
  const Relation apart{Relation::Kind::apart, 0, 0, false};
  OpenedFile temporary;
  if (const IoError error = open_temporary_file(temporary)) return stage_failure(error);
  // Destroyed before the temporary file, which is closed last.
  const struct RemovingTemporary {
    const CopyControls& controls;
    ~RemovingTemporary() { enter(controls, CopyPhase::removing_temporary); }
  } removing{controls};

  CopyRequest in = request;
  in.destination = &temporary;
  in.destination_offset = 0;
  in.destination_length = 0;
  StagingRoom room(temporary);
  // The caller's controls, its thread beside the copy among them (which
  // must be ended while workers are forked here too), but for the undo:
  // the temporary file is new, and only its room is reserved.
  CopyControls in_controls = controls;
  in_controls.undo = &room;
  in_controls.in_kernel = false;
  CopyOutcome staged = copy_planned(
      in, in_controls, apart, {CopyPhase::reserving_temporary, CopyPhase::to_temporary, false});
  staged.touched = {};
  staged.staged = true;
  if (staged.failure == CopyFailure::write_failed ||
      staged.failure == CopyFailure::reserve_failed) {
    staged.failure = CopyFailure::stage_failed;
  }
  if (!staged.ok()) return staged;

  CopyRequest out = request;
  out.source = &temporary;
  out.source_offset = 0;
  CopyControls out_controls = controls;
  out_controls.in_kernel = false;
  CopyOutcome outcome =
      copy_planned(out, out_controls, apart, {CopyPhase::reserving, CopyPhase::from_temporary});
  outcome.staged = true;
  outcome.methods_used.add(staged.methods_used);
  if (outcome.failure == CopyFailure::read_failed ||
      outcome.failure == CopyFailure::source_ended) {
    outcome.failure = CopyFailure::stage_failed;
  }
  return outcome;
}

// Where the block's source lies in destination offsets, as `relation`
// tells.
ByteRange source_in_destination(const CopyRequest& request, const Relation& relation) {
  switch (relation.kind) {
    case Relation::Kind::apart: return {};
    case Relation::Kind::unknown: return {0, UINT64_MAX};
    case Relation::Kind::same_space: break;
  }
  // The landing moved by the distance between the two ranges in their
  // common space; what would lie before the destination's first byte is
  // outside it.
  const std::uint64_t landing_end = request.destination_offset + request.length;
  if (relation.source_position >= relation.destination_position) {
    const std::uint64_t up = relation.source_position - relation.destination_position;
    return {request.destination_offset + up, landing_end + up};
  }
  const std::uint64_t down = relation.destination_position - relation.source_position;
  return {request.destination_offset - std::min(down, request.destination_offset),
          landing_end - std::min(down, landing_end)};
}

}  // namespace

CopyOutcome copy_block(const CopyRequest& request, const CopyControls& controls) {
  const Relation relation = relation_of(request);
  CopyOutcome outcome = relation.kind == Relation::Kind::unknown
                            ? copy_staged(request, controls)
                            : copy_planned(request, controls, relation);
  outcome.source_in_destination = source_in_destination(request, relation);
  return outcome;
}

}  // namespace copy

CopyOutcome copy_block(const CopyRequest& request, const CopyControls& controls) {
  return copy::copy_block(request, controls);
}

}  // namespace kelvaro
