// The bounds on what comes from outside the program: other programs on the
// socket and the loopback port, the agent's requests, texts and formulas
// the user types or imports, files the user picks. Each bound says why it
// is where it is. The code that enforces one names it from here, under a
// name of its own where it has one; what it answers past the bound is told
// there.
//
// Kept in their own files, next to the code that reads the format (listed
// at the end of this file): the bounds of picked images and profiles, of
// CSV import, of the MIME sniff and of workbook names and rows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qw::base::limits {

// ------------------------------------------------------------------ JSON

// Arrays and objects open at once in any JSON text read: no document the
// programs exchange nests more than a dozen levels; a deeper text is
// refused.
inline constexpr int kJsonDepth = 127;

// -------------------------------------------------------------- formulas

// Parenthesised sub-expressions and arguments of one formula: far past what
// a person writes, and the parser's recursion stays shallow. The stored-tree
// reader takes exactly the trees within it.
inline constexpr int kFormulaNesting = 64;
// Arrays and objects open at once inside a stored formula's tree (not
// counting those of operator and call nodes): the same bound as any JSON text.
inline constexpr int kFormulaTreeJsonDepth = kJsonDepth;
// The longest text a formula may produce, in characters: the spreadsheet
// limit, so an exported workbook holds every text the sheet shows.
inline constexpr std::size_t kTextLength = 32'767;

// ------------------------------------------------------- desktop socket

// One request line: the front end sends a file of a few MB as an array of
// byte values (about four times its size); a longer line is skipped to its
// end and refused.
inline constexpr std::size_t kBridgeRequestLineBytes = std::size_t{64} << 20;
// What one connection may have waiting to be sent: room for a few
// whole-sheet solves' streams of events, so a client that reads keeps up,
// while one that stopped reading is dropped before it costs much.
inline constexpr std::size_t kBridgeQueuedBytes = std::size_t{64} << 20;
// What one connection, and all of them together, may hold (requests in hand
// and answers queued) before their reading waits.
inline constexpr std::size_t kBridgeConnectionHoldBytes = std::size_t{16} << 20;
inline constexpr std::size_t kBridgeHoldBytes = std::size_t{64} << 20;
// What parsing one line may take: a file of 9 MB sent as an array of byte
// values fits, a line of 63 MB of small numbers does not. Lines costlier
// than a connection's own hold are parsed one at a time, so this is also
// what they take together.
inline constexpr std::size_t kBridgeLineParseBytes = std::size_t{1536} << 20;
// Connections served at once: the front end and a script use a few; each
// costs two threads and a descriptor. At the bound, the one silent longest
// makes room.
inline constexpr std::size_t kBridgeConnections = 64;
// A refused connection is kept this long after its refusal line, reading
// and dropping what it sends, so that a client that writes first still
// reads why instead of a reset; at most this many are kept at once (each
// costs a descriptor), beyond which one is closed at once.
inline constexpr std::int64_t kBridgeRefusalLingerMs = 1000;
inline constexpr std::size_t kBridgeRefusedLingering = 64;

// ---------------------------------------------------------- second launch

// Connections of the hand-over socket at once: second launches come one at
// a time; a few at once is already unusual.
inline constexpr std::size_t kHandoverConnections = 4;
// A second launch's arguments and working directory as one line: a few
// paths, far below this; the launch refuses to send more.
inline constexpr std::size_t kHandoverBytes = 64 * 1024;

// --------------------------------------------------------- render endpoint

// A render request: a token, a content hash and a few numbers, some hundred
// bytes.
inline constexpr std::uint32_t kRenderRequestFrameBytes = 65536;
// A render reply the agent's server reads: a page region's PNG as Base64
// at the largest scale asked for.
inline constexpr std::uint32_t kRenderReplyFrameBytes = 134217728;
// How long a request's frame may take to arrive, all of it: the agent's
// server writes it at once, and any local user can connect.
inline constexpr std::chrono::milliseconds kRenderFrameDeadline{5000};
// Requests that carry the token and wait for the interface at once: the
// agent asks for one image at a time, a few in parallel.
inline constexpr std::size_t kRenderWaitingRequests = 8;
// Connections whose request is still being read, token unknown: past this
// the one read longest is cut off. A client that sends its frame at once
// never meets it.
inline constexpr std::size_t kRenderUnreadConnections = 16;

// ------------------------------------------------------------- agent (MCP)

// What parsing one request line may take: this many times the line's
// length, and never less than the floor, so a long line of "1,1,1,..."
// cannot take tens of times its size.
inline constexpr std::size_t kMcpParseMemoryFactor = 16;
inline constexpr std::size_t kMcpParseMemoryFloor = std::size_t{16} << 20;
// A change set's narrative: a few sentences for the user's history.
inline constexpr std::size_t kMcpNarrativeBytes = 4096;
// Matches one search answers with, whatever limit is asked: an answer stays
// within what the agent's client takes in one message.
inline constexpr std::size_t kMcpSearchResults = 1000;
// The memory one search pattern's automaton may take.
inline constexpr std::int64_t kMcpSearchRegexMemory = 8 << 20;
// Row positions and page numbers an agent may name: what the project file's
// columns hold.
inline constexpr std::uint64_t kMcpRowPosition = 4294967295ULL;
inline constexpr std::uint64_t kMcpPage = 2147483647ULL;

// ------------------------------------------------- files served to the view

// A drawing or image the view asks for by its hash: a response is held
// whole in memory.
inline constexpr std::uint64_t kServedFileBytes = std::uint64_t{1} << 30;

// ----------------------------------------------------- picked-file checks

// The blocking pool's threads divided by this is how many checks of picked
// files (an image decoded whole, an SVG or a profile read through) run at
// once, on a pool of their own; any more wait there. A check may take
// seconds, and the other clients' imports, exports and reverts must still
// find a thread: half the pool, never less than one.
inline constexpr std::size_t kPickedFileCheckShare = 2;
// The XML events (tags, texts) a picked file's check reads between two looks
// at the program's stop: a few milliseconds' worth at most, so the end of
// the program never waits on a check.
inline constexpr std::size_t kPickedFileStopEvery = 1024;

// ------------------------------------------------ kept beside their readers
//
// Picked images (sides, decode cost, metadata, the head read to sniff the
// kind): quarrow/commands/media.hpp.
// Picked profiles (.bpx), kBpxMaxBytes: quarrow/commands/bpx.hpp.
// CSV import (kCsvMaxColumns, kCsvSampleFieldBytes; the head read to detect
// the encoding, kCsvHeadBytes): quarrow/commands/csv_import.hpp and .cpp.
// The bytes sniffed for a document's kind, kSniffWindow:
// quarrow/db/documents/mime.hpp.
// Workbook sheet names, kXlsxSheetNameMax: quarrow/commands/xlsx_sheet_names.hpp;
// workbook rows, kXlsxMaxRow: cascade/xlsx/formula.hpp.

}  // namespace qw::base::limits
