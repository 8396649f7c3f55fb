/*
 * Supplies the shared four-thread pool for blocking jobs, built on first use.
 */
#include "src/api/blocking_job.hpp"

namespace quillferry_lib::api {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace quillferry_lib::api
