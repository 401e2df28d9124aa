// The drawing the markup benchmarks share: shapes in a typical mix (20%
// lines, 15% polylines, 20% rectangles, 15% polygons, 10% ellipses, 15% count
// dots in 15 sessions, 5% text notes), each carrying the same layer and
// properties, some extruded.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <random>
#include <string>

#include "base/sqlite.hpp"
#include "base/try.hpp"

namespace qw::bench {

// A bare JSON member without outer braces, spliced in as the last member of each shape's object.
// It is passed as a format argument, so fmt does not read its braces as placeholders.
inline constexpr const char* kMixMeta = R"("meta":{"qw_layer":"Walls","Room":"101","Finish":"Paint"})";

// One generated shape: its type, its JSON text, and a height that stays empty when the shape is
// not extruded.
struct MixShape {
  std::string type;
  std::string data;
  std::optional<double> height;
};

inline std::string mix_point(std::mt19937& rng) {
  std::uniform_real_distribution<double> d(0, 2400);
  return fmt::format(R"({{"x":{:.3f},"y":{:.3f}}})", d(rng), d(rng));
}

// Joins n points into a JSON array, with a comma before each but the first; n = 0 gives "[]".
inline std::string mix_points(std::mt19937& rng, int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += mix_point(rng);
  }
  return s + "]";
}

// The limits below are running totals of the percentages. For example, k = 40 falls in 35 to 54
// and gives a rectangle, with height 3.0 because it is below 45. Over all types, 35 of the 100
// values give a height.
inline MixShape random_mix_shape(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_real_distribution<double> size(5, 600);
  const int k = pick(rng);
  MixShape s;
  if (k < 20) {
    s.type = "line";
    s.data = fmt::format(R"({{"type":"line","p1":{},"p2":{},"color":"#ff0000",{}}})", mix_point(rng), mix_point(rng),
                         kMixMeta);
    if (k < 10) s.height = 2.7;
  } else if (k < 35) {
    s.type = "polyline";
    s.data = fmt::format(R"({{"type":"polyline","points":{},"strokeWidth":2,{}}})", mix_points(rng, 5), kMixMeta);
  } else if (k < 55) {
    s.type = "rectangle";
    s.data = fmt::format(R"({{"type":"rectangle","x":{:.2f},"y":{:.2f},"width":{:.2f},"height":{:.2f},{}}})",
                         size(rng), size(rng), size(rng), size(rng), kMixMeta);
    if (k < 45) s.height = 3.0;
  } else if (k < 70) {
    s.type = "polygon";
    s.data = fmt::format(R"({{"type":"polygon","points":{},{}}})", mix_points(rng, 6), kMixMeta);
    s.height = 2.5;
  } else if (k < 80) {
    s.type = "ellipse";
    s.data = fmt::format(R"({{"type":"ellipse","cx":10,"cy":20,"rx":{:.2f},"ry":{:.2f},{}}})", size(rng), size(rng),
                         kMixMeta);
  } else if (k < 95) {
    s.type = "count";
    // Here k runs from 80 to 94, so it doubles as the session number and yields the 15 sessions
    // s80 to s94.
    s.data = fmt::format(R"({{"type":"count","sessionId":"s{}","x":{:.1f},"y":{:.1f},{}}})", k, size(rng), size(rng),
                         kMixMeta);
  } else {
    s.type = "text";
    s.data = fmt::format(R"({{"type":"text","text":"Verify on site","x":1,"y":2,{}}})", kMixMeta);
  }
  return s;
}

// The id of the i-th generated markup.
inline std::string mix_markup_id(int i) { return fmt::format("{:08x}-6b1f-4c2e-9d3a-{:012x}", i * 2654435761u, i); }

// Stores `n` markups of the mix on version `hash` (pages 0 … pages − 1 in
// turn), inside the caller's transaction; `seed` fixes the drawing.
[[nodiscard]] inline base::sql::Result<void> insert_mixed_markups(base::sql::Connection& conn, std::string_view hash,
                                                                  int n, int pages, unsigned seed = 7) {
  std::mt19937 rng(seed);
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare(
      "INSERT INTO markups (id, content_hash, page, type, data, markup_height, created_at, updated_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)"));
  for (int i = 0; i < n; ++i) {
    const MixShape s = random_mix_shape(rng);
    // Markup 125 gets 09:02:05.000125. Minutes wrap after 3,600 markups, but the fraction carries
    // i itself, so times stay distinct below 1,000,000 markups.
    const std::string at = fmt::format("2026-12-14T09:{:02}:{:02}.{:06}Z", (i / 60) % 60, i % 60, i);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
    // The seventh value fills both time columns through ?7. The page is a remainder, so pages must
    // not be 0.
    QW_TRY(st.bind_all(mix_markup_id(i), hash, i % pages, s.type, s.data, s.height, at));
    QW_TRY(st.execute());
  }
  return {};
}

}  // namespace qw::bench
