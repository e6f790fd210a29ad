/* A C program: the C entry points and their headers must need no C++. */
#include <ddms/ddms_c.h>
#include <ddms/version.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  ddms_client* client = NULL;
  const char* loaded = ddms_version();
  /* Making a client sends nothing: no server is needed here. */
  if (ddms_client_new("127.0.0.1", 5037, &client) != DDMS_OK) return 1;
  printf("%s %s\n", loaded, ddms_client_server(client));
  ddms_client_free(client);
  return strcmp(loaded, DDMS_VERSION_STRING) == 0 ? 0 : 1;
}
