import { useNavigate } from "react-router";
import { InboxPage } from "./InboxPage";

/** The Inbox page as a route: "Receive" hands the ticket and its password to the transfer page. */
export function InboxRoute() {
  const navigate = useNavigate();
  return <InboxPage onReceiveTicket={(ticket, password) => void navigate("/", { state: { receiveTicket: ticket, receivePassword: password } })} />;
}
