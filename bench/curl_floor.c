/* The least a libcurl program does for one API call: one HTTPS POST of a
 * form, the answer read and dropped. Its peak resident memory is the floor
 * under any program that talks to Namecheap through Debian's libcurl.
 *
 *   curl_floor URL FORM
 */
#include <curl/curl.h>
#include <stdio.h>

static size_t drop(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: curl_floor URL FORM\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  if (!h) return 1;
  curl_easy_setopt(h, CURLOPT_URL, argv[1]);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, argv[2]);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  if (rc != CURLE_OK || status != 200) {
    fprintf(stderr, "curl_floor: %s, HTTP %ld\n", curl_easy_strerror(rc), status);
    return 1;
  }
  return 0;
}
