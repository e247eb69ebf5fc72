// libvexosystemd stand-in: the calls live in the other files of this directory.
