// The platform interface's shared parts.
