// Filled in as the library's modules are built.
