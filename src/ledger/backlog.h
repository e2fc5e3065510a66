#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "ledger/record.h"

namespace kavro::ledger {

// The backlog: unacknowledged outbox events moved out of the snapshot into sealed, deflated files
// (chunks), so that a router without its cloud for a month keeps every event in a fraction of the
// room their JSON would take, and in no memory at all. A chunk never changes once written; the
// snapshot lists each chunk with the numbers of it acknowledged so far, and a chunk whose every
// event is acknowledged leaves the list and then the flash.

// Outbox sequence numbers as sorted, disjoint, inclusive ranges.
using SeqRanges = std::vector<std::pair<int64_t, int64_t>>;

// One sealed chunk as the snapshot lists it. Which numbers it holds only the file tells (a chunk
// that lost its detail holds every other number or so), so the list keeps what was acknowledged
// of it instead: one range or none for an upload that goes in order. An acknowledgement names
// only numbers the chunk holds (the engine checks them against the file before it writes one),
// so the chunk is done once Acked counts as many numbers as it holds.
struct Chunk {
  std::string File;   // its name inside the backlog directory
  int64_t Bytes = 0;  // its size on flash
  int64_t First = 0;  // its lowest and highest number
  int64_t Last = 0;
  int64_t Count = 0;    // the events it holds
  SeqRanges Acked;      // those of them acknowledged since it was sealed
  std::string FirstAt;  // stamp of its oldest event, for the health report

  int64_t Pending() const;
  bool operator==(const Chunk&) const = default;
};

// The number of sequence numbers `ranges` hold.
int64_t CountSeqs(const SeqRanges& ranges);
bool HoldsSeq(const SeqRanges& ranges, int64_t seq);
// Adds the numbers of `sorted_seqs` (ascending; repeats allowed) to `ranges`, joining neighbours.
void AddSeqs(SeqRanges& ranges, const std::vector<int64_t>& sorted_seqs);

// An event id made from `seed` and the event's sequence number: a version-4 UUID taken from their
// HMAC-SHA256. The engine seeds it with its boot id, which no other boot of any router shares, so
// ids stay unique without being random; a chunk then stores only the seed and leaves out every id
// that it rebuilds, which is most of what random ids would cost a deflated month.
std::string DerivedEventID(std::string_view seed, int64_t oseq);

// A chunk's bytes: a zlib stream (its Adler-32 catches damage) of a header line
// {"v":1,"seed":...,"count":N} and one line per record in the journal's record form, without the
// event id where DerivedEventID(seed, oseq) gives it back.
std::string EncodeChunk(const std::vector<Record>& records, std::string_view seed);
// Decodes EncodeChunk's bytes, giving every record its event id back. Fails on a stream that does
// not inflate or inflates past 16 MiB, a missing or foreign header, a damaged line, or a count
// that does not match.
Result<std::vector<Record>> DecodeChunk(std::string_view bytes);

// The name a chunk of the events numbered `first` to `last` gets: "<first>-<last>.z", with
// "-t" before ".z" for the copy that kept only transaction and configuration events.
std::string ChunkName(int64_t first, int64_t last, bool trimmed = false);

}  // namespace kavro::ledger
