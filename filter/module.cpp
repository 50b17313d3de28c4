// The shipped module is the decoder library linked whole; its exports are the entry points
// in entry_points.cpp, and the version script hides everything else.
