// SQLite wrapper: RAII connections, statements, transactions and savepoints, a
// prepared-statement cache keyed by SQL text, and typed reads that fail with the
// texts callers rely on ("Query returned no rows", "Invalid column type ...").
//
// Every value reaches SQL through a binding; the wrapper offers no way to splice
// text into a statement other than the fixed SQL texts callers write themselves.
//
// Threads: a Connection, and every Statement, Transaction, Savepoint and
// TransactionScope made from it, belongs to one thread at a time; callers
// serialise access (the application's connection lock). Distinct connections,
// to the same file or not, may be used from different threads at once: SQLite
// is built thread-safe, and the wrapper keeps no state outside its objects
// except the process-wide memory-statistics switch, set once at start.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/try.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qw::base::sql {

// A failure of the database layer. `code` is SQLite's extended result code, or
// one of the wrapper's own negative codes below.
struct Error {
  static constexpr int kNoRows = -1;         // a single-row query found none
  static constexpr int kColumnType = -2;     // a typed read met another storage class
  static constexpr int kMisuse = -3;         // wrapper-level misuse (bad index, closed handle)
  static constexpr int kInjectedFault = -4;  // a statement failed on purpose (Connection::inject_fault_at)
  static constexpr int kExists = -5;         // OpenMode::CreateNew found something at the path
  // A change outside any transaction on a connection that refuses those
  // (OpenOptions::refuse_autocommit_writes).
  static constexpr int kOutsideTransaction = -6;

  // Where a query failed, so callers can name the step in their texts.
  enum class Stage : std::uint8_t {
    Prepare,  // compiling the statement
    Bind,     // binding a parameter
    Step,     // running the statement or mapping one of its rows
  };

  int code = 0;
  std::string message;
  Stage stage = Stage::Step;

  static Error no_rows() { return {kNoRows, "Query returned no rows"}; }
  bool is_no_rows() const { return code == kNoRows; }
  int primary_code() const { return code > 0 ? (code & 0xff) : code; }
  // SQLITE_BUSY or SQLITE_LOCKED: another connection holds the database.
  bool is_busy() const;
  // A constraint failed (CHECK, UNIQUE, NOT NULL, FOREIGN KEY, trigger RAISE(ABORT)).
  bool is_constraint() const;
};

template <typename T>
using Result = std::expected<T, Error>;

using Blob = std::vector<std::uint8_t>;

enum class Type { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };
std::string_view type_name(Type t);

// A borrowed blob to bind without copying.
struct BlobView {
  std::span<const std::uint8_t> bytes;
};

class Connection;
namespace malformed_detail {
struct FileMark;
}

// A prepared statement. Movable, finalized (or handed back to its cache) on destruction.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Bindings use 1-based parameter indexes, as SQL's ?1, ?2 ...
  [[nodiscard]] Result<void> bind_null(int index);
  [[nodiscard]] Result<void> bind(int index, std::int64_t v);
  [[nodiscard]] Result<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  [[nodiscard]] Result<void> bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  [[nodiscard]] Result<void> bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  [[nodiscard]] Result<void> bind(int index, double v);
  [[nodiscard]] Result<void> bind(int index, std::string_view v);
  [[nodiscard]] Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  [[nodiscard]] Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  [[nodiscard]] Result<void> bind(int index, BlobView v);
  // Binds text without copying it: the caller keeps it alive and unchanged
  // until the statement is reset or the parameter rebound.
  [[nodiscard]] Result<void> bind_static(int index, std::string_view v);
  [[nodiscard]] Result<void> bind(int index, const Blob& v) { return bind(index, BlobView{v}); }
  [[nodiscard]] Result<void> bind(int index, std::nullptr_t) { return bind_null(index); }
  template <typename T>
  [[nodiscard]] Result<void> bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind_null(index);
  }

  // Binds every argument in order to ?1, ?2 ...
  template <typename... Args>
  [[nodiscard]] Result<void> bind_all(const Args&... args) {
    Result<void> r;
    int i = 0;
    ((r = r ? bind(++i, args) : r), ...);
    if (!r) r.error().stage = Error::Stage::Bind;
    return r;
  }
  // How many parameters (?1, ?2 ...) the statement takes.
  int parameter_count() const;

  // Advances; true when a row is ready, false when done.
  [[nodiscard]] Result<bool> step();
  // Runs to completion; returns the number of rows changed.
  [[nodiscard]] Result<std::int64_t> execute();
  void reset();

  int column_count() const;
  std::string_view column_name(int i) const;
  Type column_type(int i) const;
  bool is_null(int i) const { return column_type(i) == Type::Null; }
  // Raw reads: SQLite's own conversions, no checks.
  std::int64_t int64_at(int i) const;
  double double_at(int i) const;
  std::string_view text_at(int i) const;
  std::span<const std::uint8_t> blob_at(int i) const;

  // Checked reads: the storage class must fit the type asked for.
  template <typename T>
  [[nodiscard]] Result<T> get(int i) const;
  // Columns first, first + 1 ... read as T0, T1 ... with `get`; the first
  // failing read fails the whole row.
  template <typename... T>
  [[nodiscard]] Result<std::tuple<T...>> get_tuple(int first = 0) const {
    std::tuple<std::optional<T>...> parts;
    std::optional<Error> failed;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((read_into<T>(first + static_cast<int>(I), std::get<I>(parts), failed)) && ...);
    }
    (std::index_sequence_for<T...>{});
    if (failed) return std::unexpected(std::move(*failed));
    return std::apply([](auto&... p) { return std::tuple<T...>(std::move(*p)...); }, parts);
  }

  sqlite3_stmt* handle() const { return stmt_; }
  bool valid() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, Connection* conn, bool cached, std::string key);
  template <typename T>
  bool read_into(int i, std::optional<T>& slot, std::optional<Error>& failed) const {
    auto v = get<T>(i);
    if (!v) {
      failed = std::move(v.error());
      return false;
    }
    slot.emplace(std::move(*v));
    return true;
  }
  void release();
  Error column_type_error(int i) const;

  sqlite3_stmt* stmt_ = nullptr;
  Connection* conn_ = nullptr;  // the connection that prepared it
  bool cached_ = false;         // hand back to conn_'s cache when dropped
  std::string cache_key_;
};

enum class OpenMode {
  ReadWriteCreate,
  ReadWrite,
  ReadOnly,
  // Creates the file, failing with Error::kExists when anything is at the path
  // already (O_CREAT|O_EXCL, so two creators never share one file).
  CreateNew,
};

// In every mode the path is a file name, whatever it begins with: "file:x.qw"
// and ":memory:" name files in the current folder, never a URI or an
// in-memory database.
struct OpenOptions {
  OpenMode mode = OpenMode::ReadWriteCreate;
  // How long a statement retries on a locked database; none leaves SQLite's default (no wait).
  std::optional<int> busy_timeout_ms;
  // Once opened, a statement that would change the database (whatever its
  // text: a comment first, a batch, DDL, a pragma that writes) is refused
  // before it runs, with Error::kOutsideTransaction, unless a transaction is
  // open: for a connection whose every write belongs to a unit of work that
  // opened one first. A SAVEPOINT with no transaction open is refused too,
  // as is a TransactionScope joined under one (Join::Savepoint): a nested
  // unit there has lost the transaction it belonged to. Only
  // Connection::AutocommitWriteLift lifts it.
  bool refuse_autocommit_writes = false;
};

class Connection {
 public:
  [[nodiscard]] static Result<Connection> open(const std::string& path, OpenMode mode = OpenMode::ReadWriteCreate);
  [[nodiscard]] static Result<Connection> open(const std::string& path, const OpenOptions& options);
  // The same, running `opening(Connection&) -> Result<void>` on the new
  // connection before the refusal of `options` applies: the settings every
  // connection of its kind starts with, such as a journal pragma. A failure
  // there closes the connection and is returned.
  template <typename F>
  [[nodiscard]] static Result<Connection> open(const std::string& path, const OpenOptions& options, F&& opening) {
    OpenOptions taking = options;
    taking.refuse_autocommit_writes = false;
    QW_ASSIGN_OR_RETURN(auto conn, open(path, taking));
    QW_TRY(std::forward<F>(opening)(conn));
    conn.writes_need_transaction_ = options.refuse_autocommit_writes;
    return conn;
  }
  [[nodiscard]] static Result<Connection> open_memory();

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without bindings (schema texts, pragmas).
  [[nodiscard]] Result<void> execute_batch(std::string_view sql);
  // Prepares, binds, runs; returns the number of rows changed.
  template <typename... Args>
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    QW_ASSIGN_OR_RETURN(auto st, prepare_cached(sql));
    QW_TRY(st.bind_all(args...));
    return st.execute();
  }

  // Failures carry Error::Stage::Prepare.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // A statement from the cache keyed by SQL text; it returns to the cache when dropped.
  [[nodiscard]] Result<Statement> prepare_cached(std::string_view sql);

  // The typed row reads. Each maps rows with `f(const Statement&) -> Result<T>`
  // and reports where it failed in Error::stage (prepare, bind, step or map).

  // The single row of a query; no row gives Error::no_rows().
  template <typename T, typename F, typename... Args>
  [[nodiscard]] Result<T> query_row(std::string_view sql, F&& f, const Args&... args) {
    QW_ASSIGN_OR_RETURN(auto st, prepare_cached(sql));
    QW_TRY(st.bind_all(args...));
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) return std::unexpected(Error::no_rows());
    return f(st);
  }
  // The first row of a query mapped by f, or none when there is no row.
  template <typename T, typename F, typename... Args>
  [[nodiscard]] Result<std::optional<T>> query_optional(std::string_view sql, F&& f, const Args&... args) {
    auto r = query_row<T>(sql, std::forward<F>(f), args...);
    if (r) return std::optional<T>(std::move(*r));
    if (r.error().is_no_rows()) return std::optional<T>();
    return std::unexpected(std::move(r.error()));
  }
  // The first column of the single row, read as T.
  template <typename T, typename... Args>
  [[nodiscard]] Result<T> query_scalar(std::string_view sql, const Args&... args) {
    return query_row<T>(sql, [](const Statement& s) { return s.get<T>(0); }, args...);
  }
  // Every row mapped by f; fails as a whole on the first row that does not map.
  template <typename T, typename F, typename... Args>
  [[nodiscard]] Result<std::vector<T>> query_all(std::string_view sql, F&& f, const Args&... args) {
    std::vector<T> out;
    auto r = for_each_row(
        sql,
        [&](const Statement& s) -> Result<void> {
          QW_ASSIGN_OR_RETURN(auto v, f(s));
          out.push_back(std::move(v));
          return {};
        },
        args...);
    QW_TRY(r);
    return out;
  }
  // Calls `f(const Statement&) -> Result<void>` on every row; stops at the
  // first failure. For rows that are folded rather than collected.
  template <typename F, typename... Args>
  [[nodiscard]] Result<void> for_each_row(std::string_view sql, F&& f, const Args&... args) {
    QW_ASSIGN_OR_RETURN(auto st, prepare_cached(sql));
    QW_TRY(st.bind_all(args...));
    for (;;) {
      QW_ASSIGN_OR_RETURN(auto has, st.step());
      if (!has) return {};
      if (auto v = f(st); !v) {
        v.error().stage = Error::Stage::Step;
        return std::unexpected(std::move(v.error()));
      }
    }
  }

  // How a statement waits out another connection's lock. SQLite's own wait
  // sleeps in steps that grow to 100 ms: against a writer that begins again
  // the moment it commits it keeps waking into a taken lock, and a waiter
  // can lose the file for seconds. The short steps look again every
  // millisecond, so the waiter sees the gap between the other's
  // transactions. QW_BUSY_POLL_OFF makes SQLite's the default again.
  enum class BusyWait { ShortSteps, SqliteSteps };
  [[nodiscard]] static BusyWait default_busy_wait();
  // How long a statement retries on a locked database before it fails busy.
  [[nodiscard]] Result<void> busy_timeout(int ms, BusyWait how = default_busy_wait());
  // How many times this connection's short-step wait has slept, for tests.
  std::uint64_t busy_sleeps() const { return busy_ ? busy_->sleeps : 0; }
  // The wait last given to `busy_timeout`, 0 once closed (sqlite_busy.hpp).
  int busy_wait_ms() const { return busy_wait_ms_; }

  // While it lives, every statement on its connection fails with SQLite's
  // "interrupted" error soon after `stop` is set (tested every few hundred
  // virtual-machine steps, so also in the middle of one long statement); an
  // interrupted write inside a transaction rolls the whole transaction back.
  // Unlike sqlite3_interrupt, a flag set between two statements is not lost.
  // One guard per connection at a time; the flag must outlive the guard.
  class InterruptGuard {
   public:
    InterruptGuard(InterruptGuard&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    InterruptGuard& operator=(InterruptGuard&&) = delete;
    InterruptGuard(const InterruptGuard&) = delete;
    ~InterruptGuard();

   private:
    friend class Connection;
    explicit InterruptGuard(sqlite3* db) : db_(db) {}
    sqlite3* db_;
  };
  [[nodiscard]] InterruptGuard interrupt_when(const std::atomic<bool>& stop);

  // Test support for fault loops: the k-th statement run on this connection
  // from now on (1-based; a batch counts as one, a re-run after reset as
  // another) fails with Error::kInjectedFault instead of running. One fault at
  // a time; it disarms when it fires.
  void inject_fault_at(std::uint64_t k);
  // The same, failing as another connection's lock does (SQLITE_BUSY, counted
  // in busy_failures), so a test can refuse one chosen statement busy.
  void inject_busy_at(std::uint64_t k);
  // How many statements have started on this connection (counted as the
  // fault above counts them), for tests and benchmarks that check a
  // statement budget.
  std::uint64_t statements_run() const { return statements_run_; }
  // How many statements on this connection have failed busy or locked
  // (Error::is_busy) since it was opened, so that a caller holding another
  // layer's error can tell whether another connection's lock was its cause.
  std::uint64_t busy_failures() const { return busy_failures_; }
  // True while an injected fault is armed and has not fired.
  bool fault_pending() const { return fault_countdown_ != 0; }
  void clear_fault() { fault_countdown_ = 0; }

  // Whether the connection was opened refusing a change outside a
  // transaction (OpenOptions::refuse_autocommit_writes) and no
  // lift is in force.
  bool refuses_writes_outside_transactions() const { return writes_need_transaction_; }

  // While it lives, its connection takes a change outside a transaction, for
  // the statements that cannot run inside one (the journal's pragmas); its
  // end puts the refusal back as it found it, however the scope is left. It
  // must not outlive the connection, nor see it moved.
  class AutocommitWriteLift {
   public:
    explicit AutocommitWriteLift(Connection& conn)
        : conn_(conn), refused_(std::exchange(conn.writes_need_transaction_, false)) {}
    AutocommitWriteLift(const AutocommitWriteLift&) = delete;
    AutocommitWriteLift& operator=(const AutocommitWriteLift&) = delete;
    ~AutocommitWriteLift() { conn_.writes_need_transaction_ = refused_; }

   private:
    Connection& conn_;
    bool refused_;
  };

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // Whether SQLite has a transaction open on the connection, whoever began
  // it: a unit that must run on its own checks this, and one that may run
  // inside a caller's says how it nests (Join, Savepoint).
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  friend class Transaction;
  friend class Savepoint;
  explicit Connection(sqlite3* db);
  // Opens `name` exactly as SQLite is to read it, with the given flags.
  [[nodiscard]] static Result<Connection> open_name(const std::string& name, int flags, const OpenOptions& options);
  void give_back(std::string key, sqlite3_stmt* stmt);
  void clear_cache();
  void close();
  // Counts one statement run, and against an armed fault; the error when it fires.
  std::optional<Error> statement_starts();
  // Counts a failure SQLite reported busy or locked; returns `e`.
  Error noted(Error e);
  // The refusal of `stmt` when it would change the database outside a
  // transaction on a connection that refuses that.
  std::optional<Error> refused_outside_transaction(sqlite3_stmt* stmt) const;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> cache_;
  std::size_t cached_ = 0;
  std::uint64_t fault_countdown_ = 0;  // 0: no fault armed
  bool fault_busy_ = false;            // the armed fault fails busy
  std::uint64_t statements_run_ = 0;
  std::uint64_t busy_failures_ = 0;
  // The short-step wait's limit and count, where SQLite's handler finds
  // them whichever object holds the connection.
  struct BusyState {
    int timeout_ms = 0;
    std::uint64_t sleeps = 0;
  };
  std::unique_ptr<BusyState> busy_;
  int busy_wait_ms_ = 0;
  bool writes_need_transaction_ = false;
  // Whether the file was found malformed, shared by the process's
  // connections to that file (sqlite_malformed.hpp).
  std::shared_ptr<malformed_detail::FileMark> malformed_;

  friend bool is_malformed(const Connection& conn);
  friend bool damage_known(const Connection& conn);
  friend void mark_malformed(Connection& conn);
  friend void report_malformed(Connection& conn);
};

// Turns SQLite's process-wide memory statistics off (they cost a global mutex
// on every allocation). Only possible before the process's first SQLite use;
// later it fails with SQLite's SQLITE_MISUSE code.
[[nodiscard]] Result<void> disable_memory_statistics();
// The programs' first SQLite call: memory statistics off; a refusal is not
// fatal and is reported in one line on standard error.
void configure_sqlite_memstatus_off();

enum class Behavior { Deferred, Immediate, Exclusive };

// A transaction that rolls back unless committed. Begun while one is open,
// it fails as SQLite's BEGIN does: a unit that may run inside a caller's
// transaction nests with Savepoint or TransactionScope's Join instead.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& c, Behavior b = Behavior::Deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  [[nodiscard]] Result<void> commit();
  [[nodiscard]] Result<void> rollback();
  Connection& connection() { return *conn_; }

 private:
  explicit Transaction(Connection& c) : conn_(&c) {}
  Connection* conn_;
  bool open_ = true;
};

// A savepoint (nestable) that rolls back to its start and releases unless committed.
// Outside any transaction it begins a deferred one, which its release commits.
class Savepoint {
 public:
  // `name` must be a fixed identifier from our own code.
  [[nodiscard]] static Result<Savepoint> begin(Connection& c, std::string_view name = "qw_sp");
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();
  [[nodiscard]] Result<void> commit();
  [[nodiscard]] Result<void> rollback();

 private:
  Savepoint(Connection& c, std::string name) : conn_(&c), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
  bool open_ = true;
};

// How a unit of work meets a transaction its caller may already hold.
enum class Join : std::uint8_t {
  // Never: the unit needs a transaction of its own, so with one open the
  // BEGIN fails (SQLite has no nested BEGIN) and the caller sees that error.
  Never,
  // Inside the caller's transaction as it stands: the caller's commit or
  // rollback decides for the unit too, so a unit that fails after its first
  // write leaves that write to a caller that may commit it. For reads.
  Plain,
  // Inside the caller's transaction under a savepoint, so that a failure
  // undoes this unit's writes alone: what a unit that writes more than once
  // takes when its caller (a desktop write commits whatever its operation
  // left standing) may go on after it fails. With none open it begins its
  // own, except on a connection that refuses autocommit changes, where the
  // caller's transaction is gone and the unit is refused.
  Savepoint,
};

// The one way to run several statements as a unit: its own transaction when
// the connection has none open (BEGIN with the given behaviour, COMMIT), or
// the caller's as `join` says. Rolls back unless committed (ROLLBACK only
// while the connection is still inside a transaction, its failure ignored);
// a plainly joined scope does nothing at its end.
class TransactionScope {
 public:
  // `savepoint` names the savepoint of Join::Savepoint: a fixed identifier
  // from our own code.
  [[nodiscard]] static Result<TransactionScope> begin(Connection& c, Behavior behavior, Join join = Join::Never,
                                                      std::string_view savepoint = "qw_unit");
  TransactionScope(TransactionScope&& other) noexcept = default;
  TransactionScope& operator=(TransactionScope&&) = delete;
  TransactionScope(const TransactionScope&) = delete;
  ~TransactionScope() = default;  // the transaction or savepoint rolls back unless committed

  [[nodiscard]] Result<void> commit();
  [[nodiscard]] Result<void> rollback();
  // Whether this scope began the connection's transaction (rather than joining one).
  bool owns_transaction() const { return tx_.has_value(); }

 private:
  TransactionScope() = default;
  std::optional<Transaction> tx_;
  std::optional<Savepoint> sp_;
};

// Begins a deferred transaction that lasts as long as the connection, for a
// read-only connection whose every read must see one snapshot (pinned by its
// first read). Closing the connection ends it; nothing was written.
[[nodiscard]] Result<void> pin_read_snapshot(Connection& c);

template <>
[[nodiscard]] Result<std::int64_t> Statement::get<std::int64_t>(int i) const;
template <>
[[nodiscard]] Result<int> Statement::get<int>(int i) const;
template <>
[[nodiscard]] Result<std::uint32_t> Statement::get<std::uint32_t>(int i) const;
template <>
[[nodiscard]] Result<bool> Statement::get<bool>(int i) const;
template <>
[[nodiscard]] Result<double> Statement::get<double>(int i) const;
template <>
[[nodiscard]] Result<std::string> Statement::get<std::string>(int i) const;
template <>
[[nodiscard]] Result<Blob> Statement::get<Blob>(int i) const;
template <>
[[nodiscard]] Result<std::optional<std::int64_t>> Statement::get<std::optional<std::int64_t>>(int i) const;
template <>
[[nodiscard]] Result<std::optional<int>> Statement::get<std::optional<int>>(int i) const;
template <>
[[nodiscard]] Result<std::optional<double>> Statement::get<std::optional<double>>(int i) const;
template <>
[[nodiscard]] Result<std::optional<std::string>> Statement::get<std::optional<std::string>>(int i) const;
template <>
[[nodiscard]] Result<std::optional<Blob>> Statement::get<std::optional<Blob>>(int i) const;

}  // namespace qw::base::sql
