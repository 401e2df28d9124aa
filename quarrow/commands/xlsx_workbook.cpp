#include "quarrow/commands/xlsx_workbook.hpp"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "base/try.hpp"
#include "quarrow/commands/xlsx_error_cells.hpp"

namespace qw::app::commands {
namespace {

constexpr std::string_view kFileInUse =
    "The export file is open in another program (usually Excel). Close it and export again.";

QwError xlsx_writer_error(lxw_error e) { return describe_xlsx_error(lxw_strerror(e)); }

QwResult<void> xlsx_checked(lxw_error e) {
  if (e != LXW_NO_ERROR) return std::unexpected(xlsx_writer_error(e));
  return {};
}

// The writer counts columns in 16 bits; anything past its last column is
// refused with its own text, as a column past 16,384 is.
// The writer prints a number with 16 significant digits, which rounds the
// few doubles next to the largest up past it: read back, they would be
// infinities. They are written as the largest 16-digit number instead.
double written_number(double value) {
  constexpr double kLargestWritten = 1.797693134862315e308;
  return std::clamp(value, -kLargestWritten, kLargestWritten);
}

QwResult<lxw_col_t> xlsx_column(std::uint32_t col) {
  if (col > LXW_COL_MAX - 1) return std::unexpected(xlsx_writer_error(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
  return static_cast<lxw_col_t>(col);
}

// A formula's text holds no escapes: one with a character XML cannot carry
// has no form in the file.
QwResult<void> refuse_non_xml_formula(std::string_view formula) {
  if (!holds_non_xml_text(formula)) return {};
  return std::unexpected(describe_xlsx_error("a formula holds a character a workbook cannot carry"));
}

bool is_hex_digit(char c) { return base::ascii_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string xlsx_cell_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    // A lone surrogate's three bytes (ill-formed UTF-8, which no XML part may
    // hold) keep their value as the escape; any other ill-formed sequence
    // reads as U+FFFD, which XML carries.
    if (at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xED &&
        (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0xA0 &&
        (static_cast<unsigned char>(text[at + 2]) & 0xC0) == 0x80) {
      const std::uint32_t surrogate = 0xD000 | ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                                      (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
      out += fmt::format("_x{:04X}_", surrogate);
      i += 3;
      continue;
    }
    const char32_t cp = base::unicode::next_code_point(text, i);
    if (!xml_char_allowed(cp)) {
      out += fmt::format("_x{:04X}_", static_cast<std::uint32_t>(cp));
      continue;
    }
    base::unicode::append_utf8(out, cp);
    // The writer passes "_x0041_" through, which a reader takes for "A".
    if (cp == '_' && at + 6 < text.size() && text[at + 1] == 'x' && text[at + 6] == '_' &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at) + 2,
                    text.begin() + static_cast<std::ptrdiff_t>(at) + 6, is_hex_digit)) {
      out += "x005F_";
    }
  }
  return out;
}

QwError describe_xlsx_error(std::string_view writer_text) {
  if (writer_text.find("os error 32") != std::string_view::npos ||
      writer_text.find("being used by another process") != std::string_view::npos) {
    return QwError::Io(std::string(kFileInUse));
  }
  return QwError::Io("xlsx: " + std::string(writer_text));
}

class XlsxWorkbook::Sheet final : public XlsxSheetWriter {
 public:
  Sheet(lxw_worksheet* ws, lxw_format* plain) : ws_(ws), plain_(plain) {}

  QwResult<void> string(std::uint32_t row, std::uint32_t col, std::string_view text) override {
    QW_ASSIGN_OR_RETURN(auto c, xlsx_column(col));
    // The writer drops a cell of empty text unless it has a format; with the
    // plain one it stays in the sheet as an empty cell (the header of a
    // column without a label keeps its place).
    if (text.empty()) return xlsx_checked(worksheet_write_blank(ws_, row, c, plain_));
    const std::string owned = xlsx_cell_text(text);  // the writer reads a C string
    return xlsx_checked(worksheet_write_string(ws_, row, c, owned.c_str(), nullptr));
  }
  QwResult<void> number(std::uint32_t row, std::uint32_t col, double value) override {
    QW_ASSIGN_OR_RETURN(auto c, xlsx_column(col));
    return xlsx_checked(worksheet_write_number(ws_, row, c, written_number(value), nullptr));
  }
  QwResult<void> boolean(std::uint32_t row, std::uint32_t col, bool value) override {
    QW_ASSIGN_OR_RETURN(auto c, xlsx_column(col));
    return xlsx_checked(worksheet_write_boolean(ws_, row, c, value ? 1 : 0, nullptr));
  }
  QwResult<void> formula(std::uint32_t row, std::uint32_t col, std::string_view formula,
                         const XlsxFormulaResult& result) override {
    QW_ASSIGN_OR_RETURN(auto c, xlsx_column(col));
    QW_TRY(refuse_non_xml_formula(formula));
    const std::string owned(formula);
    // Without a stored result a spreadsheet that does not recompute on load
    // would show 0; an empty text result makes it compute the cell instead.
    if (const double* d = std::get_if<double>(&result)) {
      return xlsx_checked(worksheet_write_formula_num(ws_, row, c, owned.c_str(), nullptr, written_number(*d)));
    }
    const char* cached = "";
    if (const std::string* text = std::get_if<std::string>(&result); text != nullptr && !holds_non_xml_text(*text)) {
      cached = text->c_str();
    }
    // An error or a boolean is written as a text result; the saved part
    // gives the cell its type.
    if (const XlsxErrorResult* error = std::get_if<XlsxErrorResult>(&result)) {
      cached = error->text.c_str();
      results_.push_back({row, col, XlsxCachedResult::Kind::Error, {}});
    }
    if (const XlsxBoolResult* b = std::get_if<XlsxBoolResult>(&result)) {
      cached = b->value ? "1" : "0";
      results_.push_back({row, col, XlsxCachedResult::Kind::Bool, {}});
    }
    return xlsx_checked(worksheet_write_formula_str(ws_, row, c, owned.c_str(), nullptr, cached));
  }
  QwResult<void> array_formula(std::uint32_t row, std::uint32_t col, std::string_view formula,
                               const XlsxFormulaResult& result) override {
    QW_ASSIGN_OR_RETURN(auto c, xlsx_column(col));
    QW_TRY(refuse_non_xml_formula(formula));
    const std::string owned(formula);
    const double* d = std::get_if<double>(&result);
    // The writer stores an array formula's result only as a number: any
    // other is put in the saved part. Without one, an empty text makes a
    // spreadsheet compute the cell, as for an ordinary formula.
    if (d == nullptr) {
      XlsxCachedResult cached{row, col, XlsxCachedResult::Kind::ArrayText, {}};
      if (const XlsxErrorResult* error = std::get_if<XlsxErrorResult>(&result)) {
        cached.kind = XlsxCachedResult::Kind::ArrayError;
        cached.text = error->text;
      } else if (const XlsxBoolResult* b = std::get_if<XlsxBoolResult>(&result)) {
        cached.kind = XlsxCachedResult::Kind::ArrayBool;
        cached.text = b->value ? "1" : "0";
      } else if (const std::string* text = std::get_if<std::string>(&result);
                 text != nullptr && !holds_non_xml_text(*text)) {
        cached.text = *text;
      }
      results_.push_back(std::move(cached));
    }
    return xlsx_checked(worksheet_write_array_formula_num(ws_, row, c, row, c, owned.c_str(), nullptr,
                                                          d != nullptr ? written_number(*d) : 0));
  }

  // The cells whose stored result the saved part must change, in the order
  // of the part: by row, then column, whatever order a row's cells were
  // written in.
  std::vector<XlsxCachedResult> take_cached_results() {
    std::stable_sort(results_.begin(), results_.end());
    // A cell written twice keeps its last write.
    std::vector<XlsxCachedResult> out;
    for (XlsxCachedResult& r : results_) {
      if (!out.empty() && out.back().row == r.row && out.back().col == r.col) {
        out.back() = std::move(r);
      } else {
        out.push_back(std::move(r));
      }
    }
    results_.clear();
    return out;
  }

 private:
  lxw_worksheet* ws_;
  lxw_format* plain_;
  std::vector<XlsxCachedResult> results_;
};

struct XlsxSheetWriterThread::Call {
  enum class Kind : std::uint8_t { String, Number, Boolean, Formula, ArrayFormula };
  Kind kind = Kind::String;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  double number = 0;
  std::string text;  // a string's, a formula's
  XlsxFormulaResult result;
};

struct XlsxSheetWriterThread::Shared {
  // Calls per batch, and batches queued before the caller waits: the queue
  // stays small however large the sheet.
  static constexpr std::size_t kBatch = 4096;
  static constexpr std::size_t kQueued = 4;

  explicit Shared(XlsxSheetWriter& s) : sheet(s) {}

  QwResult<void> make(const Call& c) {
    switch (c.kind) {
      case Call::Kind::String: return sheet.string(c.row, c.col, c.text);
      case Call::Kind::Number: return sheet.number(c.row, c.col, c.number);
      case Call::Kind::Boolean: return sheet.boolean(c.row, c.col, c.number != 0);
      case Call::Kind::Formula: return sheet.formula(c.row, c.col, c.text, c.result);
      case Call::Kind::ArrayFormula: return sheet.array_formula(c.row, c.col, c.text, c.result);
    }
    return {};
  }

  void run() {
    for (;;) {
      std::vector<Call> calls;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !queue.empty() || closed; });
        if (queue.empty()) return;
        calls = std::move(queue.front());
        queue.pop_front();
      }
      changed.notify_all();
      if (refused.load(std::memory_order_relaxed)) continue;
      for (const Call& c : calls) {
        if (auto r = make(c); !r) {
          const std::lock_guard lock(mutex);
          refusal = std::move(r.error());
          refused.store(true, std::memory_order_relaxed);
          break;
        }
      }
    }
  }

  XlsxSheetWriter& sheet;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<Call>> queue;
  bool closed = false;
  std::atomic<bool> refused{false};
  std::optional<QwError> refusal;
  std::thread thread;
};

XlsxSheetWriterThread::XlsxSheetWriterThread(XlsxSheetWriter& sheet) : shared_(std::make_unique<Shared>(sheet)) {
  batch_.reserve(Shared::kBatch);
  shared_->thread = std::thread([s = shared_.get()] { s->run(); });
}

XlsxSheetWriterThread::~XlsxSheetWriterThread() { (void)finish(); }

QwResult<void> XlsxSheetWriterThread::push(Call&& call) {
  if (shared_->refused.load(std::memory_order_relaxed)) {
    const std::lock_guard lock(shared_->mutex);
    return std::unexpected(*shared_->refusal);
  }
  batch_.push_back(std::move(call));
  if (batch_.size() < Shared::kBatch) return {};
  {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->queue.size() < Shared::kQueued; });
    shared_->queue.push_back(std::exchange(batch_, {}));
  }
  shared_->changed.notify_all();
  batch_.reserve(Shared::kBatch);
  return {};
}

QwResult<void> XlsxSheetWriterThread::string(std::uint32_t row, std::uint32_t col, std::string_view text) {
  return push(Call{Call::Kind::String, row, col, 0, std::string(text), {}});
}

QwResult<void> XlsxSheetWriterThread::number(std::uint32_t row, std::uint32_t col, double value) {
  return push(Call{Call::Kind::Number, row, col, value, {}, {}});
}

QwResult<void> XlsxSheetWriterThread::boolean(std::uint32_t row, std::uint32_t col, bool value) {
  return push(Call{Call::Kind::Boolean, row, col, value ? 1.0 : 0.0, {}, {}});
}

QwResult<void> XlsxSheetWriterThread::formula(std::uint32_t row, std::uint32_t col, std::string_view formula,
                                              const XlsxFormulaResult& result) {
  return push(Call{Call::Kind::Formula, row, col, 0, std::string(formula), result});
}

QwResult<void> XlsxSheetWriterThread::array_formula(std::uint32_t row, std::uint32_t col, std::string_view formula,
                                                    const XlsxFormulaResult& result) {
  return push(Call{Call::Kind::ArrayFormula, row, col, 0, std::string(formula), result});
}

QwResult<void> XlsxSheetWriterThread::finish() {
  if (shared_->thread.joinable()) {
    {
      const std::lock_guard lock(shared_->mutex);
      if (!batch_.empty()) shared_->queue.push_back(std::exchange(batch_, {}));
      shared_->closed = true;
    }
    shared_->changed.notify_all();
    shared_->thread.join();
  }
  if (shared_->refusal) return std::unexpected(*shared_->refusal);
  return {};
}

XlsxWorkbook::XlsxWorkbook(lxw_workbook* workbook, std::string temp, std::string destination)
    : workbook_(workbook), temp_(std::move(temp)), destination_(std::move(destination)) {}

XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&& other) noexcept
    : workbook_(std::exchange(other.workbook_, nullptr)),
      temp_(std::move(other.temp_)),
      destination_(std::move(other.destination_)),
      sheets_(std::move(other.sheets_)) {}

XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&& other) noexcept {
  if (this != &other) {
    if (workbook_ != nullptr) lxw_workbook_free(workbook_);
    workbook_ = std::exchange(other.workbook_, nullptr);
    temp_ = std::move(other.temp_);
    destination_ = std::move(other.destination_);
    sheets_ = std::move(other.sheets_);
  }
  return *this;
}

XlsxWorkbook::~XlsxWorkbook() {
  // Freed without being written: an unsaved workbook leaves no file.
  if (workbook_ != nullptr) lxw_workbook_free(workbook_);
}

QwResult<XlsxWorkbook> XlsxWorkbook::create(const std::string& destination, bool rows_in_order) {
  QW_ASSIGN_OR_RETURN(auto temp, export_temp_path(destination), describe_xlsx_error(_.detail()));
  lxw_workbook_options options{};
  options.constant_memory = rows_in_order ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(temp.c_str(), &options);
  if (wb == nullptr) return std::unexpected(describe_xlsx_error(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED)));
  return XlsxWorkbook(wb, std::move(temp), destination);
}

QwResult<XlsxSheetWriter*> XlsxWorkbook::add_sheet(const std::string& name) {
  if (holds_non_xml_text(name)) {
    return std::unexpected(describe_xlsx_error("a sheet name holds a character a workbook cannot carry"));
  }
  if (const lxw_error e = workbook_validate_sheet_name(workbook_, name.c_str()); e != LXW_NO_ERROR) {
    return std::unexpected(xlsx_writer_error(e));
  }
  lxw_worksheet* ws = workbook_add_worksheet(workbook_, name.c_str());
  if (ws == nullptr) return std::unexpected(xlsx_writer_error(LXW_ERROR_MEMORY_MALLOC_FAILED));
  sheets_.push_back(std::make_unique<Sheet>(ws, workbook_add_format(workbook_)));
  return sheets_.back().get();
}

QwResult<void> XlsxWorkbook::save(ExportStop stop) {
  lxw_workbook* wb = std::exchange(workbook_, nullptr);
  if (wb == nullptr) return std::unexpected(describe_xlsx_error("the workbook was already saved"));
  std::vector<std::vector<XlsxCachedResult>> cached_results;
  bool any_cached_result = false;
  for (const auto& sheet : sheets_) {
    any_cached_result |= !cached_results.emplace_back(sheet->take_cached_results()).empty();
  }
  sheets_.clear();
  bool closed = false;
  std::optional<QwError> writer_failure;
  auto saved = write_export_atomic_via(temp_, destination_, [&]() -> QwResult<void> {
    closed = true;
    // workbook_close writes the file and frees the workbook, failed or not.
    auto r = xlsx_checked(workbook_close(wb));
    if (r && any_cached_result) r = xlsx_fix_cached_results(temp_, cached_results);
    if (!r) writer_failure = r.error();
    return r;
  }, stop);
  if (!closed) lxw_workbook_free(wb);
  if (saved) return {};
  if (writer_failure) return std::unexpected(std::move(*writer_failure));
  if (export_stop_requested(stop)) return std::unexpected(std::move(saved.error()));
  return std::unexpected(describe_xlsx_error(saved.error().detail()));
}

}  // namespace qw::app::commands
