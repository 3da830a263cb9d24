// Placeholder unit for an area of the core that has no sources yet.
namespace {
[[maybe_unused]] const int empty_area_anchor = 0;
}
