// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
