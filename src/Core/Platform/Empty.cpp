// Placeholder unit for an area of the core that has no sources yet.
namespace Zorvath { namespace detail { void empty_area_anchor() {} } }
