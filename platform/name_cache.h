// What the directories the installer works in hold, so that a DOS name is
// matched against a directory's entries without reading the directory
// again for every file. A directory is read once, when a name is first
// looked up in it; the installer tells the cache of every name it adds or
// removes, and forgets everything when a command may have changed the tree.
#ifndef PLATFORM_NAME_CACHE_H_
#define PLATFORM_NAME_CACHE_H_

enum NameMatch {
  NAME_UNKNOWN,  // the directory cannot be read: nothing is known
  NAME_ABSENT,   // no entry matches, even ignoring case
  NAME_FOUND,    // *found names the entry
};

// Looks name up in directory (a host path; "." for the current directory):
// the entry of that exact spelling, else the first in byte order of those
// that match ignoring ASCII case. *found stays valid until the cache changes.
NameMatch name_cache_find(const char* directory, const char* name, const char** found);

// The installer created or removed directory/name (a host path).
void name_cache_added(const char* path);
void name_cache_removed(const char* path);

// Something else may have changed any directory.
void name_cache_forget();

#endif  // PLATFORM_NAME_CACHE_H_
