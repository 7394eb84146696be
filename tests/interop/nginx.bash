# nginx_conf DIR PORT ROOT [SERVER-DIRECTIVES]: prints a configuration for one nginx serving
# ROOT on 127.0.0.1:PORT in the foreground, with its logs, pid and temporary files under DIR
# (which must hold a tmp folder): byte ranges, keep-alive, sendfile. Sourced by the interop
# helpers and the web-seed benchmark.
nginx_conf() {
  cat <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $1/error.log warn;
pid $1/nginx.pid;
events { worker_connections 64; }
http {
  # The combined format with the connection's serial number last.
  log_format withconnection '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent '
                            '"\$http_referer" "\$http_user_agent" \$connection';
  access_log $1/access.log withconnection;
  keepalive_timeout 30;
  keepalive_requests 100000;
  sendfile on;
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
  server {
    listen 127.0.0.1:$2;
    root $3;
    ${4:-}
  }
}
EOF
}
