// Formula language speed: lex + parse + bind of a realistic corpus, printing
// it back, and the cost of 10x and 100x longer formulas (time per byte should
// stay flat).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"

namespace {

using namespace qw::cascade::lang;

// Typical worksheet formulas, 40 characters on average.
const std::vector<std::string> kCorpus = {
    "SUM(A1:A20)*B3+Prices!C4-ROUND(D5,2)",
    "[Qty]*[Unit Price]*(1+[Waste Factor])",
    "IF([Qty]>0,[Qty]*Prices.RATE([Code]),0)",
    "SUM.live([:Qty])/COUNT(Sheet2![:Length])",
    "'Price List'!B12*$C$1+ROUND(E7/3,1)",
    "VLOOKUP(A2,Prices!A1:D40,3,FALSE)*[Qty]",
    "SUMIF(Sheet2![:Zone],\"North\",Sheet2![:Area])",
    "-F3^2+ABS(G4-H5)&\" m2\"",
    "ROUNDUP([Length]/[Spacing],0)+1",
    "SUM.project.Floor=2([:Area])*$B$2",
    "IFERROR([Area]/[Coverage],0)*1.15",
    "AVERAGE(C2:C200)-MIN(C2:C200)+MAX(D1:D9)",
    "Prices[\"Unit Cost\"]([Code])*[Qty]",
    "TEXT([Area],\"0.00\")&\" \"&[Unit]",
    "IF(AND1>=10,\"bulk\",\"each\")",
    "Sheet2!$A$1*[:Qty]+Sheet2!B7",
    "IF(ISNUMBER([Qty]),[Qty]*Prices.RATE([Code]),\"n/a\")",
    "SUMIFS(Sheet2![:Area],Sheet2![:Zone],\"North\",Sheet2![:Length],\">5\")",
    "ROUND(SUM(A1:A50)/COUNT(A1:A50),2)&\" avg\"",
    "MAX(0,[Length]-2*[Spacing])*[Waste Factor]+$D$1",
};

// Owns a home sheet of 1000 rows by 20 columns, three further sheets and the name tables, and
// wires them into ctx. Since ctx stores addresses of sibling members, a copied or moved Fixture
// would carry a ctx that still points into the source object.
struct Fixture {
  SimpleLayout home;
  SimpleLayoutMap layouts;
  NameMap sheet_ids;
  NameMap home_labels;
  LabelsBySheet labels;
  NameMap home_col_ids;
  ParseContext ctx;

  Fixture() {
    // Numbers ids from 1, so ids("col-", 3) yields col-1, col-2, col-3. The label loop below
    // builds its keys the same way, and both must agree for a label to land on an existing column.
    auto ids = [](const std::string& prefix, int n) {
      std::vector<std::string> v;
      for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i + 1));
      return v;
    };
    home = SimpleLayout(ids("row-", 1000), ids("col-", 20));
    const char* names[] = {"Qty", "Unit Price", "Waste Factor", "Code", "Length", "Spacing", "Area", "Coverage",
                           "Unit"};
    // Labels the first nine of the 20 home columns, so the bound must match the length of names.
    // home_labels maps id to label, and home_col_ids is the reverse lookup, keyed by the label as
    // written unless dot_key gives an empty result, when the id is its own key.
    for (int i = 0; i < 9; ++i) {
      const std::string id = "col-" + std::to_string(i + 1);
      home_labels.emplace(id, names[i]);
      home_col_ids.emplace(dot_key(names[i]).empty() ? id : std::string(names[i]), id);
    }
    // Adds an upper-case key for each label beside the one above, so "Unit Price" and "UNIT PRICE"
    // both lead to col-2. Only ASCII letters are changed.
    for (const auto& [id, label] : home_labels) {
      std::string upper = label;
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      home_col_ids.insert_or_assign(upper, id);
    }
    // The sheet names are keyed in upper case although the corpus writes Prices, 'Price List' and
    // Sheet2. A corpus formula that names another sheet needs a row here.
    const char* sheets[][2] = {{"PRICES", "sp"}, {"PRICE LIST", "spl"}, {"SHEET2", "s2"}};
    for (const auto& s : sheets) {
      sheet_ids.emplace(s[0], s[1]);
      // 500 rows by 12 columns cover the addresses the corpus uses on these sheets, the largest
      // being Prices!A1:D40. Column ids come out as sp-c1, sp-c2 and so on, which the three labels
      // below rely on.
      layouts.insert(s[1], SimpleLayout(ids(std::string(s[1]) + "-r", 500), ids(std::string(s[1]) + "-c", 12)));
      NameMap l;
      l.emplace(std::string(s[1]) + "-c1", "Zone");
      l.emplace(std::string(s[1]) + "-c2", "Area");
      l.emplace(std::string(s[1]) + "-c3", "Length");
      labels.emplace(s[1], std::move(l));
    }
    // Addresses are taken once the tables are filled, and the tables must outlive any parse that
    // uses ctx.
    ctx.home = &home;
    ctx.layouts = &layouts;
    ctx.sheet_ids = &sheet_ids;
    ctx.home_labels = &home_labels;
    ctx.labels = &labels;
    ctx.home_col_ids = &home_col_ids;
  }
};

// Built on the first call and shared by the benchmarks, so its cost stays out of their loops if
// they fetch it beforehand. Returning a reference keeps the addresses inside ctx valid.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Lex + parse + bind of the corpus, 64 times per iteration. The trees are
// kept and destroyed outside the timed region: destruction belongs to the
// tree's owner, not to parsing.
constexpr int kRounds = 64;

void BM_LexParseBind(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<Expr> kept;
  // Room for 20 formulas times 64 rounds, 1280 trees, so push_back does not reallocate inside the
  // timed region. clear() keeps the capacity for the next iteration.
  kept.reserve(kCorpus.size() * kRounds);
  std::size_t bytes = 0;
  std::size_t formulas = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      for (const std::string& text : kCorpus) {
        auto e = parse_formula(text, f.ctx);
        if (!e) state.SkipWithError(e.error().message().c_str());
        kept.push_back(std::move(*e));
        bytes += text.size();
      }
    }
    // Must be read before clear() empties the vector.
    formulas += kept.size();
    state.PauseTiming();
    kept.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["avg_chars"] = static_cast<double>(bytes) / static_cast<double>(formulas);
  // kIsRate divides the count by the elapsed time and kInvert flips it, giving seconds per
  // formula: 1280 formulas in 2.56 ms show as 2 us.
  state.counters["per_formula"] = benchmark::Counter(static_cast<double>(formulas),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LexParseBind);

// The same with the tree destroyed right away (what a caller that only
// checks a formula pays).
void BM_LexParseBindDestroy(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    auto e = parse_formula(kCorpus[i], f.ctx);
    benchmark::DoNotOptimize(e);
    // One formula is handled per iteration and the cursor wraps after the last, so the reported
    // time is a mean over the mixed corpus.
    if (++i == kCorpus.size()) i = 0;
  }
}
BENCHMARK(BM_LexParseBindDestroy);

// Needs no fixture because tokenize takes just the text. Set against BM_LexParseBindDestroy, which
// walks the corpus in the same way, it shows how much of the total is lexing.
void BM_LexOnly(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto t = tokenize(kCorpus[i]);
    benchmark::DoNotOptimize(t);
    if (++i == kCorpus.size()) i = 0;
  }
}
BENCHMARK(BM_LexOnly);

void BM_Print(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<Expr> trees;
  for (const std::string& text : kCorpus) trees.push_back(*parse_formula(text, f.ctx));
  // Uses the same layouts the trees were bound against. The trees are parsed before the loop, so
  // only printing and freeing the string are timed.
  const PrintContext pctx{&f.home, &f.layouts};
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = print_expr(trees[i], pctx);
    benchmark::DoNotOptimize(s);
    if (++i == trees.size()) i = 0;
  }
}
BENCHMARK(BM_Print);

// The corpus formula k repeated `times` times: "(f)+(f)+...".
std::string scaled(const std::string& f, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) {
    if (i > 0) s += "+";
    // The parentheses keep each copy a separate operand; without them, operators of neighbouring
    // copies could regroup. scaled("A1&B1", 2) gives "(A1&B1)+(A1&B1)".
    s += "(" + f + ")";
  }
  return s;
}

void BM_LexParseBindScaled(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::string> texts;
  for (const std::string& text : kCorpus) texts.push_back(scaled(text, static_cast<int>(state.range(0))));
  // About 100 base formulas' worth of text per iteration at every scale.
  const int rounds = std::max<int>(1, 100 / static_cast<int>(state.range(0)));
  std::vector<Expr> kept;
  // Holds 2000, 200 or 20 trees for scales 1, 10 and 100. The work stays level because each corpus
  // text contributes 100 base copies per iteration at all three scales.
  kept.reserve(texts.size() * static_cast<std::size_t>(rounds));
  std::size_t bytes = 0;
  std::size_t formulas = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (const std::string& text : texts) {
        auto e = parse_formula(text, f.ctx);
        if (!e) state.SkipWithError(e.error().message().c_str());
        kept.push_back(std::move(*e));
        bytes += text.size();
      }
    }
    formulas += kept.size();
    state.PauseTiming();
    kept.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["avg_chars"] = static_cast<double>(bytes) / static_cast<double>(formulas);
  state.counters["per_formula"] = benchmark::Counter(static_cast<double>(formulas),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Seconds per source character. This is the figure to compare across scales, since per_formula
  // grows with the length of the text.
  state.counters["per_char"] = benchmark::Counter(static_cast<double>(bytes),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LexParseBindScaled)->Arg(1)->Arg(10)->Arg(100);

void BM_PrintScaled(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<Expr> trees;
  for (const std::string& text : kCorpus) trees.push_back(*parse_formula(scaled(text, static_cast<int>(state.range(0))), f.ctx));
  const PrintContext pctx{&f.home, &f.layouts};
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = print_expr(trees[i], pctx);
    // Counts printed characters, not source characters, so throughput and per_char below refer to
    // the output.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
    if (++i == trees.size()) i = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["per_char"] = benchmark::Counter(static_cast<double>(bytes),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PrintScaled)->Arg(1)->Arg(10)->Arg(100);

// A user summing many cells: one chain of N operands ("A1+A2+...").
// Parsing, printing, copying and comparing, and writing the blob JSON walk
// the chain with work lists; time per operand should stay flat as N grows.
std::string long_sum(int operands) {
  std::string text = "A1";
  // Odd i adds a B cell and even i subtracts a C cell, with rows cycling through 1 to 40 to stay
  // inside the home sheet. long_sum(4) gives "A1+B2-C3+B4".
  for (int i = 1; i < operands; ++i) text += (i % 2 ? "+B" : "-C") + std::to_string(i % 40 + 1);
  return text;
}

// Times the whole life of one tree: parse, print, copy, compare, JSON and the destruction of both
// trees at the end of each pass.
void BM_LongChain(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string text = long_sum(static_cast<int>(state.range(0)));
  const PrintContext pctx{&f.home, &f.layouts};
  for (auto _ : state) {
    auto e = parse_formula(text, f.ctx);
    if (!e) state.SkipWithError(e.error().message().c_str());
    std::string printed = print_expr(*e, pctx);
    const Expr copy = *e;
    // The copy equals its source, so the comparison finds no early difference to stop at.
    benchmark::DoNotOptimize(copy == *e);
    std::string json = expr_to_json(*e);
    benchmark::DoNotOptimize(printed);
    benchmark::DoNotOptimize(json);
  }
  // One figure covers all the steps together, divided by the operand count, so the runs with 100
  // and 10,000 operands can be compared directly.
  state.counters["per_operand"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LongChain)->Arg(100)->Arg(10'000);

}  // namespace
