#pragma once
// What ended a failed probe or download, told apart as far as a user can act
// on the difference. The words for each are the failure list's own.
namespace norvelle::fetch {

enum class FailureCause {
    None,          // no failure, or one with nothing more to tell
    HttpStatus,    // an answer with a status that is no picture: see its number
    NameNotFound,  // the host name (or the proxy's) did not resolve
    Refused,       // no connection: refused or unreachable
    TimedOut,      // the connect, read or overall time-out passed
    Certificate,   // TLS: the certificate was not trusted, or the handshake failed
    CutOff,        // the connection dropped before the answer or its end
    TooLarge,      // above the largest body taken
    NotImage,      // an answer that is no picture: a web page, a login page
    BadAddress,    // an address that cannot be sent
    WriteFailed,   // the file in the run folder could not be written
    Other,
};

}  // namespace norvelle::fetch
