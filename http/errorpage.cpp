#include "http/errorpage.h"

#include "foundation/cp1251.h"
#include "http/message.h"

namespace {

struct Text {
  const char* status;   // status line after the version
  std::string title;    // windows-1251
  std::string before;   // the sentence up to the site's name
  std::string after;    // and after it
};

Text TextOf(ProxyError e) {
  switch (e) {
    case ProxyError::kBadRequest:
      return {"400 Bad Request", "Неверный запрос"_w1251.str(), "Прокси-сервер не может передать этот запрос к сайту "_w1251.str(), "."};
    case ProxyError::kForbiddenPort:
      return {"403 Forbidden", "Доступ запрещён"_w1251.str(), "Через прокси-сервер можно открыть только защищённое соединение (порт 443), а не "_w1251.str(), "."};
    case ProxyError::kThisMachine:
      return {"403 Forbidden", "Доступ запрещён"_w1251.str(), "С других компьютеров сети через прокси-сервер нельзя открыть адреса самого этого компьютера: "_w1251.str(), "."};
    case ProxyError::kUnresolved:
      return {"502 Bad Gateway", "Сайт не найден"_w1251.str(), "Не удалось найти адрес сайта "_w1251.str(), "."};
    case ProxyError::kUnreachable:
      return {"502 Bad Gateway", "Сайт недоступен"_w1251.str(), "Не удалось соединиться с сайтом "_w1251.str(), "."};
    case ProxyError::kTooManyTunnels:
      return {"503 Service Unavailable", "Слишком много соединений"_w1251.str(), "Слишком много открытых защищённых соединений; попробуйте открыть "_w1251.str(), " позже."_w1251.str()};
    case ProxyError::kServiceFailed:
      return {"502 Bad Gateway", "Сервис сжатия недоступен"_w1251.str(),
              "Связь с сервисом сжатия прервалась, когда он уже получил запрос к сайту "_w1251.str(),
              ". Запрос не отправлен повторно, чтобы сайт не получил его дважды; повторите его, если нужно."_w1251.str()};
    case ProxyError::kBadCertificate:
      return {"502 Bad Gateway", "Сайт не прошёл проверку"_w1251.str(),
              "Не удалось установить защищённое соединение с сайтом "_w1251.str(), "."};
    case ProxyError::kTlsFailed:
      return {"502 Bad Gateway", "Сайт недоступен"_w1251.str(),
              "Не удалось установить защищённое соединение с сайтом "_w1251.str(), "."};
    case ProxyError::kAsksCertificate:
      return {"502 Bad Gateway", "Сайт просит сертификат"_w1251.str(), "Сайт "_w1251.str(),
              " запросил сертификат пользователя. Обновите страницу: браузер соединится с сайтом сам и сможет "
              "предъявить свой сертификат."_w1251.str()};
    case ProxyError::kTimedOut:
      break;
  }
  return {"504 Gateway Timeout", "Сайт не отвечает"_w1251.str(), "Сайт "_w1251.str(), " не ответил вовремя."_w1251.str()};
}

}  // namespace

std::string HtmlErrorAnswer(std::string_view status, std::string_view title, std::string_view before,
                            std::string_view subject, std::string_view after, std::string_view footer) {
  const std::string t(title);
  const std::string page = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
                           "<title>" + t + "</title></head><body><h1>" + t + "</h1><p>" + std::string(before) +
                           "<b>" + HtmlEscape(subject, HtmlRefs::kEscaped) + "</b>" + std::string(after) + "</p><hr>" +
                           std::string(footer) + "</body></html>\n";
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

std::string ErrorAnswer(ProxyError error, std::string_view host) {
  const Text t = TextOf(error);
  return HtmlErrorAnswer(t.status, t.title, t.before, host, t.after, "QuorvelClient");
}

std::string ErrorAnswer(ProxyError error, std::string_view host, std::string_view reason) {
  const Text t = TextOf(error);
  return HtmlErrorAnswer(t.status, t.title, t.before, host, ": " + HtmlEscape(reason, HtmlRefs::kEscaped) + t.after,
                         "QuorvelClient");
}
