// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.

extern "C" {

} // extern "C"
