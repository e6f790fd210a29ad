#include <ddms/version.h>

#include <stdio.h>

int main(void) {
  printf("%s\n", ddms_version());
  return 0;
}
