/* A C program: the C entry points and their headers must need no C++. */
#include <ddms/version.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  const char* loaded = ddms_version();
  printf("%s\n", loaded);
  return strcmp(loaded, DDMS_VERSION_STRING) == 0 ? 0 : 1;
}
