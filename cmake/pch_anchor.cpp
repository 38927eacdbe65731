// The one source of the targets that hold a precompiled header set for the others to reuse.
