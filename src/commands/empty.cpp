// The command surface.
