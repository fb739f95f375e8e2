//+--------------------------------------------------------------------+
//|                        QuambrixelBridge.mq5                        |
//+--------------------------------------------------------------------+
// Sendet die geschlossenen M1-Kerzen des Chart-Symbols an die
// Quambrixel-App auf diesem Rechner (127.0.0.1). Der EA handelt nicht:
// Er eröffnet, ändert und schließt keine Orders und liest keine
// Kontodaten (Kontonummer, Saldo, Zugangsdaten).
//
// Einrichtung:
//   1. Datei in MetaEditor öffnen (Ordner MQL5\Experts) und kompilieren (F7).
//   2. Extras > Optionen > Expert Advisors: Netzwerkzugriff für die
//      folgenden Adressen erlauben, dort 127.0.0.1 eintragen.
//   3. In Quambrixel die MetaTrader-Bridge starten, dann den EA auf einen
//      Chart des Symbols ziehen. Der Zeitrahmen des Charts spielt keine Rolle.
//
// Protokoll (Text, UTF-8, eine Nachricht je Zeile):
//   HELLO 1 <Offset Serverzeit - UTC in Sekunden> <Symbol>
//   BAR <Beginn in UTC, Sekunden> <Open> <High> <Low> <Close> <Tick-Volumen>
//+--------------------------------------------------------------------+
#property version "1.00"

input ushort Port = 47321;      // Port der Quambrixel-App
input int    Backfill = 10000;  // Kerzen, die beim Verbinden nachgeschickt werden

int      sock = INVALID_HANDLE;
datetime last = 0;  // Beginn (Serverzeit) der neuesten gesendeten Kerze; 0 = neu verbunden

void Drop();
long Offset();
bool Connect();
bool Push();
bool Send(const string text);

int OnInit()
  {
   EventSetTimer(1);
   return(INIT_SUCCEEDED);
  }

void OnDeinit(const int reason)
  {
   EventKillTimer();
   Drop();
  }

void OnTimer()
  {
   if(sock != INVALID_HANDLE && !SocketIsConnected(sock))
      Drop();
   if(sock == INVALID_HANDLE && !Connect())
      return;
   if(!Push())
      Drop();
  }

void Drop()
  {
   if(sock != INVALID_HANDLE)
      SocketClose(sock);
   sock = INVALID_HANDLE;
   last = 0;
  }

// Serverzeit minus UTC in Sekunden, auf 15 Minuten gerundet.
long Offset()
  {
   return((long)MathRound((double)(TimeTradeServer() - TimeGMT()) / 900.0) * 900);
  }

bool Connect()
  {
   sock = SocketCreate();
   if(sock == INVALID_HANDLE)
      return(false);
   if(!SocketConnect(sock, "127.0.0.1", Port, 1000) ||
      !Send(StringFormat("HELLO 1 %I64d %s\n", Offset(), _Symbol)))
     {
      Drop();
      return(false);
     }
   last = 0;
   return(true);
  }

bool Push()
  {
   MqlRates rates[];
   int want = (last == 0) ? Backfill : 100;
   int n = CopyRates(_Symbol, PERIOD_M1, 1, want, rates);
   if(n <= 0)
      return(true);
   long off = Offset();
   string text = "";
   int lines = 0;
   for(int i = 0; i < n; i++)
     {
      if(rates[i].time <= last)
         continue;
      text += StringFormat("BAR %I64d %s %s %s %s %I64d\n",
                           (long)rates[i].time - off,
                           DoubleToString(rates[i].open, _Digits),
                           DoubleToString(rates[i].high, _Digits),
                           DoubleToString(rates[i].low, _Digits),
                           DoubleToString(rates[i].close, _Digits),
                           rates[i].tick_volume);
      lines++;
      if(lines == 500)
        {
         if(!Send(text))
            return(false);
         text = "";
         lines = 0;
        }
      last = rates[i].time;
     }
   if(StringLen(text) > 0)
      return(Send(text));
   return(true);
  }

bool Send(const string text)
  {
   uchar bytes[];
   int len = StringToCharArray(text, bytes, 0, WHOLE_ARRAY, CP_UTF8) - 1;  // ohne die abschließende Null
   int sent = 0;
   while(sent < len)
     {
      uchar rest[];
      ArrayCopy(rest, bytes, 0, sent, len - sent);
      int n = SocketSend(sock, rest, len - sent);
      if(n <= 0)
         return(false);
      sent += n;
     }
   return(true);
  }
