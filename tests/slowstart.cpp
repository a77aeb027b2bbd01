// slowstart.so: an LD_PRELOAD library that makes every new thread wait
// $KV_THREAD_START_DELAY_MS (default 200) before it runs, as a loaded
// machine may. A program that marks what a thread does only once the
// thread runs shows its races with it.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

namespace {

struct Start {
  void *(*routine)(void *);
  void *arg;
};

void *delayed(void *data) {
  const Start start = *static_cast<Start *>(data);
  delete static_cast<Start *>(data);
  const char *env = getenv("KV_THREAD_START_DELAY_MS");
  const long ms = env ? atol(env) : 200;
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  while (ms > 0 && nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  return start.routine(start.arg);
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*routine)(void *), void *arg) {
  using CreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const CreateFn create = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  Start *start = new (std::nothrow) Start{routine, arg};
  if (!start) return create(thread, attr, routine, arg);
  const int err = create(thread, attr, delayed, start);
  if (err != 0) delete start;
  return err;
}
