// The real files of ../shared/fixtures read through the node layer: every
// node whose heap is a property context opens and every property reads;
// every table context opens, all its rows read and every referenced cell
// resolves.
#include <gtest/gtest.h>

#include "../format/context_walk.h"
#include "fixture_files.h"

namespace pst {
namespace {

TEST(FixturesLtp, EveryPropertyAndTableContextReads) {
  fixtures::ContextCounts total;
  for_each_fixture([&](const PstFile& file) {
    const auto counts = fixtures::read_every_context(file);
    // Every store has its store node, root folder and their tables.
    EXPECT_GE(counts.property_contexts, 3u);
    EXPECT_GE(counts.tables, 3u);
    EXPECT_GT(counts.properties, 0u);
    total.property_contexts += counts.property_contexts;
    total.properties += counts.properties;
    total.tables += counts.tables;
    total.rows += counts.rows;
    total.referenced_cells += counts.referenced_cells;
  });
  RecordProperty("property_contexts", std::to_string(total.property_contexts));
  RecordProperty("properties", std::to_string(total.properties));
  RecordProperty("tables", std::to_string(total.tables));
  RecordProperty("rows", std::to_string(total.rows));
  RecordProperty("referenced_cells", std::to_string(total.referenced_cells));
}

}  // namespace
}  // namespace pst
